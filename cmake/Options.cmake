# Warnings as errors and the sanitizer switch, applied to every target of the project.
set(MORDAXEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false -Wrestrict positives inside libstdc++'s string
  # concatenation at -O2 and above.
  list(APPEND MORDAXEL_WARNINGS -Wno-restrict)
endif()

set(MORDAXEL_SANITIZER_FLAGS "")
if(MORDAXEL_SANITIZE STREQUAL "address")
  set(MORDAXEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(MORDAXEL_SANITIZE STREQUAL "thread")
  set(MORDAXEL_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(MORDAXEL_SANITIZE STREQUAL "fuzzer")
  # libFuzzer builds (clang only): the code is instrumented for coverage, and
  # only the fuzz programs link the fuzzer's main (see fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORDAXEL_SANITIZE=fuzzer needs clang")
  endif()
  set(MORDAXEL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  set(MORDAXEL_FUZZER_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
elseif(NOT MORDAXEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MORDAXEL_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

function(mordaxel_apply_options target)
  target_compile_options(${target} PRIVATE ${MORDAXEL_WARNINGS} ${MORDAXEL_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${MORDAXEL_SANITIZER_FLAGS})
endfunction()
