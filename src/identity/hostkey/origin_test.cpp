#include "identity/hostkey/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/format.h"

namespace qv::hostkey {
namespace {

TEST(CanonicalOriginTest, Table) {
  const struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  } kCases[] = {
      // Case, default ports, leading zeros, trailing dot, empty port.
      {"example.com", "example.com"},
      {"EXAMPLE.Com", "example.com"},
      {"example.com:443", "example.com"},
      {"example.com:80", "example.com"},
      {"example.com:8443", "example.com:8443"},
      {"example.com:0443", "example.com"},
      {"example.com:0008443", "example.com:8443"},
      {"example.com:65535", "example.com:65535"},
      {"example.com.", "example.com"},
      {"example.com.:8080", "example.com:8080"},
      {"example.com:", "example.com"},
      {"localhost", "localhost"},
      // International names go to A-labels (UTS #46, non-transitional).
      {"B\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xc3\x9c"
       "CHER.example:8443",
       "xn--bcher-kva.example:8443"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3.com", "abc.com"},  // full-width letters
      {"a\xe3\x80\x82"
       "b",
       "a.b"},  // ideographic full stop
      // IP literals.
      {"127.0.0.1:80", "127.0.0.1"},
      {"10.0.0.1:9000", "10.0.0.1:9000"},
      {"1.2.3.4.", "1.2.3.4"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::1]", "[::1]"},
      {"[::1]:", "[::1]"},
      {"[2001:DB8:0:0:0:0:0:1]:8443", "[2001:db8::1]:8443"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},     // first of equal runs
      {"[2001:db8:0:1:0:0:0:1]", "[2001:db8:0:1::1]"},       // longest run
      {"[2001:db8:0:1:1:1:1:1]", "[2001:db8:0:1:1:1:1:1]"},  // one zero group stays
      {"[0:0:0:0:0:0:0:0]", "[::]"},
      {"[0001:00ab::]", "[1:ab::]"},
      {"[::1.2.3.4]", "[::102:304]"},  // not the dotted form
      // Refused.
      {"", std::nullopt},
      {std::string(257, 'a'), std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com\t", std::nullopt},
      {"example.com\x7f", std::nullopt},
      {"user@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"example.com\\x", std::nullopt},
      {"example.com?q", std::nullopt},
      {"example.com#f", std::nullopt},
      {"example%2ecom", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:+80", std::nullopt},
      {"example.com:-80", std::nullopt},
      {"example.com:8o", std::nullopt},
      {"example.com:99999999999999999999", std::nullopt},
      {"a:b:c", std::nullopt},
      {"::1", std::nullopt},  // IPv6 without brackets
      {"[::ffff:1.2.3.4]", std::nullopt},
      {"[::ffff:102:304]:80", std::nullopt},
      {"[1.2.3.4]", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"[not-ip]", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},
      {".", std::nullopt},
      {":443", std::nullopt},
      {"a_b.example", std::nullopt},  // STD3: not dropped, refused
      {"a!b.example", std::nullopt},
      {"-lead.example", std::nullopt},
      {"trail-.example", std::nullopt},
      {"ab--cd.example", std::nullopt},
      {"x\xe2\x80\x8dy.example", std::nullopt},  // zero-width joiner out of context
      {"xn--zz.example", std::nullopt},          // bad punycode
      {"bad\xff.example", std::nullopt},         // not UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalOrigin(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), "hostkey: bad origin " + Quote(c.in));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(OriginTest, TakesHostAndPortOfAnyUrl) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } kCases[] = {
      {"wss://Signal.Example.com/ws", "signal.example.com"},
      {"wss://signal.example.com:443/ws", "signal.example.com"},
      {"ws://signal.example.com:80/ws", "signal.example.com"},
      {"https://signal.example.com:80", "signal.example.com"},  // whatever the scheme
      {"ws://127.0.0.1:80/ws", "127.0.0.1"},
      {"ws://[::1]:9000/ws", "[::1]:9000"},
      {"wss://user:pw@example.com:8443/p?q=1#f", "example.com:8443"},
      {"wss://example.com:08443", "example.com:8443"},
      {"wss://example.com:/ws", "example.com"},
      {"wss://example.com./ws", "example.com"},
      {"wss://b%C3%BCcher.example/ws", "xn--bcher-kva.example"},
      {"custom://host", "host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = Origin(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }

  for (std::string_view bad : {"", "/ws", "wss:///ws", "example.com", "wss:opaque",
                               "wss://exa mple.com", "wss://host:port/"}) {
    SCOPED_TRACE(bad);
    auto got = Origin(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "hostkey: server URL has no host");
  }
  // A URL with a host that is not an origin fails as the origin does.
  auto refused = Origin("wss://example.com:0/ws");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: bad origin \"example.com:0\"");
}

}  // namespace
}  // namespace qv::hostkey
