#include "foundation/diaglog/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv::diaglog {
namespace {

// Expected values agree with a leftmost-first global replace (Go's
// regexp.ReplaceAllString) of the same fifteen rules run in the same order,
// except where a comment says otherwise.
TEST(RedactTest, MasksEachRule) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      // SDP attributes.
      {"ice-pwd value", "a=ice-pwd:abcDEF123+/xyz", "a=ice-pwd:<redacted>"},
      {"ice-pwd any case, stops at semicolon", "A=ICE-PWD:secret;x", "a=ice-pwd:<redacted>;x"},
      {"ice-ufrag stops at blank", "a=ice-ufrag:F7gh rest", "a=ice-ufrag:<redacted> rest"},
      {"fingerprint to end of line", "a=fingerprint:sha-256 AB:CD:EF\r\na=setup:actpass",
       "a=fingerprint:<redacted>\r\na=setup:actpass"},

      // Authorization header.
      {"bearer keeps header and case", "Authorization: Bearer abc.def,rest",
       "Authorization: Bearer <redacted>,rest"},
      {"bearer without blank after colon", "authorization:bearer    tok;x",
       "authorization:bearer    <redacted>;x"},
      {"bearer upper case, stops at blank", "AUTHORIZATION: BEARER xyz 'more'",
       "AUTHORIZATION: BEARER <redacted> 'more'"},
      {"other schemes untouched", "Authorization: Basic abc", "Authorization: Basic abc"},

      // token= and access_token=.
      {"token parameter", "GET /x?token=abc123&x=1", "GET /x?token=<redacted>&x=1"},
      {"token after a word character is kept", "mytoken=abc my_token=abc 1token=abc",
       "mytoken=abc my_token=abc 1token=abc"},
      {"token after a hyphen", "-token=abc", "-token=<redacted>"},
      {"token stops at hash and blank", "token=abc#frag token=d e",
       "token=<redacted>#frag token=<redacted> e"},
      {"quoted token value is not a token value", R"(token="abc")", R"(token="abc")"},
      {"every match", "token=a&token=b", "token=<redacted>&token=<redacted>"},
      {"access_token", "access_token=abc&b=1", "access_token=<redacted>&b=1"},

      // JSON web tokens.
      {"jwt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_nature end", "jwt <redacted> end"},
      {"jwt needs a word boundary and three parts", "xeyJa.b.c eyJ.b.c eyJabc.def",
       "xeyJa.b.c <redacted> eyJabc.def"},

      // ufrag and pwd in their many forms.
      {"json values", R"({"ufrag":"abcd","pwd":"secretpw"})",
       R"({"ufrag":"<redacted>","pwd":"<redacted>"})"},
      {"json ice names with blanks", R"({"iceUfrag": "abc", "ice-pwd" : "p w"})",
       R"({"iceUfrag": "<redacted>", "ice-pwd" : "<redacted>"})"},
      {"ice_pwd and icePwd bare", "ice_pwd=secret icePwd:x",
       "ice_pwd=<redacted> icePwd:<redacted>"},
      {"name then blank", "ufrag abcd, pwd\tzz}", "ufrag <redacted>, pwd <redacted>}"},
      {"name colon blank", "pwd: x", "pwd: <redacted>"},
      {"key=value pairs", "ufrag=abc pwd=def", "ufrag=<redacted> pwd=<redacted>"},
      {"separator consumed by the previous match", "ufrag=a,ufrag=b;pwd=c",
       "ufrag=<redacted>,ufrag=<redacted>;pwd=<redacted>"},
      {"pwd inside a longer name", "xpwd=abc x-pwd=abc ice-pwd=abc",
       "xpwd=abc x-pwd=abc ice-pwd=<redacted>"},
      {"ice-ufrag at line start", "ice-ufrag=abc", "ice-ufrag=<redacted>"},

      // credential and password.
      {"password=", "password=hunter2 next", "password=<redacted> next"},
      {"json password with blank inside", R"("password": "hunter 2")",
       R"("password": "<redacted>")"},
      {"credential colon, blanks folded", "credential : abc,", "credential:<redacted>,"},
      {"case of the name kept", "Password = x", "Password=<redacted>"},
      {"quoted credential", R"(credential="x y")", R"(credential="<redacted>")"},
      {"password colon", "PASSWORD:abc", "PASSWORD:<redacted>"},

      // Unicode case folding and bytes that are not UTF-8.
      {"kelvin sign folds to k", "to\u212Aen=abc", "token=<redacted>"},
      {"long s folds to s", "pa\u017Fsword=x", "pa\u017Fsword=<redacted>"},
      {"invalid byte inside a value", "Authorization: Bearer ab\xff+cd x",
       "Authorization: Bearer <redacted> x"},
      {"invalid byte before a name", "\xffufrag=x", "\xffufrag=<redacted>"},
      {"non-ASCII letter before a name", "\u00e9ufrag=x", "\u00e9ufrag=<redacted>"},
      // A rune-wise matcher would keep this (KELVIN SIGN folds into the
      // excluded letters); byte-wise the sign's last byte separates. Masking
      // more is the safe side.
      {"kelvin sign before a name", "\u212Aufrag=x", "\u212Aufrag=<redacted>"},

      // Nothing to mask.
      {"bare name", "pwd", "pwd"},
      {"empty", "", ""},
      {"plain", "plain line with no secrets", "plain line with no secrets"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(RedactTest, MasksAWholeSdpBlob) {
  const std::string in =
      "[PEER] answer v=0\r\na=ice-ufrag:Xy12\r\na=ice-pwd:s3cr3tPwdValue\r\n"
      "a=fingerprint:sha-256 00:11:22\r\na=setup:active\r\n";
  EXPECT_EQ(Redact(in),
            "[PEER] answer v=0\r\na=ice-ufrag:<redacted>\r\na=ice-pwd:<redacted>\r\n"
            "a=fingerprint:<redacted>\r\na=setup:active\r\n");
}

// Redact skips the rules that cannot match; that must never show in a result.
TEST(RedactTest, SkippingRulesThatCannotMatchChangesNothing) {
  const std::string chained =
      "a=ice-ufrag:abc a=ice-pwd:def a=fingerprint:sha-256 AA ufrag=1 pwd=2 ufrag 3 pwd 4 "
      "\"ice_pwd\": \"q\" iceUfrag=r credential=z password:\"y\" \"credential\":\"w\" "
      "token=t&access_token=u#f Authorization: Bearer v,w eyJhb.cd.ef end";
  std::vector<std::string> corpus = {
      "",
      "2026/01/02 03:04:05 [PACER] sent=1 queue=0",
      "\xff\xfe binary",
      "to\xe2\x84\xaa"
      "en=kelvin&x",  // KELVIN SIGN for k
      "TO\xe2\x84\xaa"
      "EN=kelvin",
      "pa\xc5\xbf\xc5\xbfword=long-s",  // LONG S for s
      "acce\xc5\xbfs_token=long-s",
      "PA\xc5\xbfSWORD: \"x\"",
      "AUTHORIZATION:BEARER z",
      "EYJ.upper.case eyJ.lower.ok",
      chained,
  };
  // Every prefix and suffix of the chained line: matches cut at each place.
  for (std::size_t i = 0; i <= chained.size(); ++i) {
    corpus.push_back(chained.substr(0, i));
    corpus.push_back(chained.substr(i));
  }
  const std::size_t base = corpus.size();
  for (std::size_t i = 0; i < base; ++i) {
    std::string upper = corpus[i];
    std::string alternating = corpus[i];
    for (std::size_t k = 0; k < upper.size(); ++k) {
      const char c = upper[k];
      if (c >= 'a' && c <= 'z') {
        upper[k] = static_cast<char>(c - 'a' + 'A');
        if (k % 2 == 0) alternating[k] = upper[k];
      }
    }
    corpus.push_back(upper);
    corpus.push_back(alternating);
  }
  for (const std::string& line : corpus) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Redact(line), internal::RedactEveryRule(line));
  }
  // The corpus does exercise the rules.
  EXPECT_EQ(Redact("to\xe2\x84\xaa"
                   "en=kelvin&x"),
            "token=<redacted>&x");
  EXPECT_NE(Redact(chained), chained);
}

TEST(SpellUnicodeFoldsTest, RewritesOnlyLiteralLettersOfCaseInsensitivePatterns) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"case-sensitive pattern untouched", "token=[sk]", "token=[sk]"},
      {"literal k and s", "(?i)ks",
       R"((?i)(?:k|(?-i:\x{e2}\x{84}\x{aa}))(?:s|(?-i:\x{c5}\x{bf})))"},
      {"escape and class untouched", R"((?i)\s[^\sks]\])", R"((?i)\s[^\sks]\])"},
      {"class starting with ]", R"((?i)[]s]s)", R"((?i)[]s](?:s|(?-i:\x{c5}\x{bf})))"},
      {"flag s untouched", "(?i)(?s:x)", "(?i)(?s:x)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::SpellUnicodeFolds(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv::diaglog
