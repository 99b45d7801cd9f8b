/*
 * Checks how Credential validates its two strings, masks the token in its text forms, and behaves
 * as a plain value. It also checks that a Credential can serve as an unordered_map key. The tests
 * rely only on the constructor, the app and token accessors, bool conversion, to_string,
 * operator<<, debug_string, equality, std::hash and as_dict.
 */
#include "mordaxel/api/credential.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_map>

#include "mordaxel/exceptions.hpp"

namespace mordaxel {
namespace {

// The application ID is checked before the token: the first case has both strings empty yet
// reports only the ID. Whitespace-only strings such as " \t" or "\r\n " count as empty.
TEST(Credential, ValidatesApplicationIdFirst) {
    struct Case {
        std::string app, token, message;
    };
    for (const auto& c : {Case{"", "", "Application ID must be a non-empty string"},
                          Case{" \t", "tok", "Application ID must be a non-empty string"},
                          Case{"app", "", "Security token must be a non-empty string"},
                          Case{"app", "\r\n ", "Security token must be a non-empty string"}}) {
        try {
            Credential(c.app, c.token);
            ADD_FAILURE() << "accepted " << c.app << "/" << c.token;
        } catch (const InvalidValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Validation rejects blank strings but does not trim, so the spaces around " app " are kept.
TEST(Credential, KeepsFieldsExactly) {
    const Credential c(" app ", "Token");
    EXPECT_EQ(c.app(), " app ");
    EXPECT_EQ(c.token(), "Token");
    EXPECT_TRUE(static_cast<bool>(c));
}

// to_string keeps at most the first three token characters and appends "***", so "GUEST-PASS"
// gives "GUE***" and "x" gives "x***". debug_string hides the whole token, so two credentials that
// differ only in token print the same.
TEST(Credential, TextFormsHideTheToken) {
    const Credential c("free", "GUEST-PASS");
    EXPECT_EQ(c.to_string(), "free:GUE***");
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), "free:GUE***");
    EXPECT_EQ(Credential("a", "x").to_string(), "a:x***");
    EXPECT_EQ(c.debug_string(), "Credential(free, ***masked***)");
    EXPECT_EQ(c.debug_string(), Credential("free", "other").debug_string());
}

TEST(Credential, ValueSemantics) {
    const Credential a("app", "tok"), b("app", "tok");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Credential>{}(a), std::hash<Credential>{}(b));
    EXPECT_NE(a, Credential("app2", "tok"));
    EXPECT_NE(a, Credential("app", "tok2"));
    // A lookup through b finds the entry stored under a, so hash and equality follow the field
    // values rather than object identity.
    std::unordered_map<Credential, int> map{{a, 1}};
    EXPECT_EQ(map.at(b), 1);
    // as_dict yields the ("app", ...) pair, then the ("token", ...) pair, and the token is not
    // masked there.
    const auto dict = a.as_dict();
    ASSERT_EQ(dict.size(), 2U);
    EXPECT_EQ(dict[0], (std::pair<std::string, std::string>{"app", "app"}));
    EXPECT_EQ(dict[1], (std::pair<std::string, std::string>{"token", "tok"}));
}

}  // namespace
}  // namespace mordaxel
