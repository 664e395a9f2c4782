// Front matter of SKILL.md files: cutting it out, strict and tolerant
// reading, the block-scalar rewrite, and the two SKILL.md rule groups.

#include "core/lint/yaml_events.hpp"
#include "lint_fixture.hpp"

namespace {

using namespace lint_test;
using core::lint::analyze_frontmatter;
using core::lint::fix_frontmatter;
using core::lint::frontmatter_body;
using core::lint::tolerant_field;

TEST(FrontmatterBody, CutsBetweenDelimiters) {
  struct Case {
    std::string text;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"---\nname: x\n---\nbody", "name: x"},
      {"---\r\nname: x\r\n---\r\n", "name: x\r"},
      {"---name: x\n---", "name: x"},
      {"---\nname: x\n----\n", "name: x"},         // four hyphens still close
      {"---\nname: x\n--- trailing\n", "name: x"},  // text after the hyphens too
      {"---\n\n---\n", ""},                          // a blank line: empty body
      {"---\n---\n", std::nullopt},                  // nothing between: not closed
      {"---\nname: x\n", std::nullopt},
      {"\xEF\xBB\xBF---\nname: x\n---\n", std::nullopt},  // byte-order mark
      {" ---\nname: x\n---\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = frontmatter_body(c.text);
    ASSERT_EQ(got.has_value(), c.body.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.body) << c.text;
    }
  }
}

TEST(AnalyzeFrontmatter, StrictAndTolerantReaders) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description;
    bool strict;
  };
  const Case cases[] = {
      {"---\nname: a\ndescription: b c\n---\n", "a", "b c", true},
      // A colon-space in a plain value: strict YAML refuses, the line reader copes.
      {"---\nname: a\ndescription: Use when: the user asks\n---\n", "a", "Use when: the user asks", false},
      // Numbers, booleans and null are not texts; quoted they are.
      {"---\nname: 42\ndescription: d\n---\n", std::nullopt, "d", true},
      {"---\nname: '42'\ndescription: true\n---\n", "42", std::nullopt, true},
      {"---\nname: \"null\"\ndescription: null\n---\n", "null", std::nullopt, true},
      {"---\nname: ''\ndescription: '  '\n---\n", std::nullopt, std::nullopt, true},
      {"---\nname:   spaced  \ndescription: |\n  Plans work.\n  Use daily.\n---\n", "spaced",
       "Plans work.\nUse daily.", true},
      // Block scalars read tolerantly become one line.
      {"---\nname: a: b\ndescription: >-\n  Plans work.\n\n  Use daily.\nother: x\n---\n", "a: b",
       "Plans work. Use daily.", false},
      {"---\nname: x: 'q'\ndescription: |\n  Plans work.\n  Use daily.\n---\n", "x: 'q'", "Plans work. Use daily.",
       false},
      // A quoted value in the tolerant reader loses its quotes; empty quotes give nothing.
      {"---\nname: 'x'\ndescription: a: b\n---\n", "x", "a: b", false},
      {"---\nname: ''\ndescription: a: b\n---\n", std::nullopt, "a: b", false},
      // Only the first "name:" line counts, and a longer key does not match.
      {"---\nnames: z\nname:\ndescription: a: b\nname: later\n---\n", std::nullopt, "a: b", false},
      // A body that parses but is no mapping keeps strict and reads tolerantly.
      {"---\n- name: a\n---\n", std::nullopt, std::nullopt, true},
      {"---\n\n---\n", std::nullopt, std::nullopt, true},
      // Two documents are not one strict document.
      {"---\nname: a\ndescription: b\n...\nname: c\n---\n", "a", "b", false},
      // Tags are looked through.
      {"---\n!thing\nname: !custom a\ndescription: b\n---\n", "a", "b", true},
      // A stray comma at document level: not strict, and the reader returns.
      {"---,\n---", std::nullopt, std::nullopt, false},
      {"---\n,\nname: a\ndescription: b\n---\n", "a", "b", false},
      // Aliases name the node they refer to, a mapping's own too.
      {"---\nname: &n a\ndescription: *n\n---\n", "a", "a", true},
      {"---\nname: *nowhere\ndescription: b\n---\n", "*nowhere", "b", false},
      {"---\nloop: &l [*l, {k: *l}]\nname: a\ndescription: b\n---\n", "a", "b", true},
      // A repeated key anywhere, also in a mapping reached only by alias.
      {"---\nbase: &b {k: 1, k: 2}\nname: a\ndescription: b\n---\n", "a", "b", false},
      {"---\nname: a\ndescription: b\n\"name\": c\n---\n", "a", "b", false},
      // U+2028, U+2029 and U+0085 are ordinary characters, wherever they stand:
      // in values of every style, in keys, and in comments, which they do not end.
      {"---\nname: a\u2028b\ndescription: c\u2029d\u0085e\n---\n", "a\u2028b", "c\u2029d\u0085e", true},
      {"---\nname: \"a\u2028b\"\ndescription: 'c\u0085d'\n---\n", "a\u2028b", "c\u0085d", true},
      {"---\nname: |\n  a\u2028b\ndescription: >\n  c\u2029\n  d\n---\n", "a\u2028b", "c\u2029 d", true},
      {"---\nname: a # note\u2028description: d\n---\n", "a", std::nullopt, true},
      {"---\nna\u2028me: a\nname: b\ndescription: \u2028\n---\n", "b", std::nullopt, true},
      {"---\nname: \"escaped\\Lbreak\"\ndescription: d\n---\n", "escaped\u2028break", "d", true},
      // Anchor and alias names run up to white space or a flow indicator.
      {"---\nname: &a.b x\ndescription: *a.b\n---\n", "x", "x", true},
      {"---\nname: &\u00e9t\u00e9 x\ndescription: [*\u00e9t\u00e9, y]\n---\n", "x", std::nullopt, true},
      {"---\nname: &a:b x\ndescription: *a:b\n---\n", "x", "x", true},
      {"---\nname: &a.b x\ndescription: *a\n---\n", "&a.b x", "*a", false},
      // A renamed anchor never takes the name of another.
      {"---\nfirst: &_0 one\nsecond: &x.y two\nthird: &_1 three\nname: *_0\ndescription: *x.y\n---\n", "one", "two",
       true},
      // An "&" or "*" inside text is no anchor or alias, whatever follows it,
      // and the real ones around it are still read as 1.2 reads them.
      {"---\nnote: \"see *args\"\nsay: 'it''s &a.b'\nplain: R&D uses *bold* text # and &c.d\n"
       "name: &a.b x\ndescription: *a.b\n---\n",
       "x", "x", true},
      {"---\nname: \"*a.b\"\ndescription: see &a.b\n---\n", "*a.b", "see &a.b", true},
      // Names holding a quote, or ending in a colon, are names too.
      {"---\nname: &a\"b x\ndescription: *a\"b\n---\n", "x", "x", true},
      {"---\nname: &a: x\ndescription: [*a:, y]\n---\n", "x", std::nullopt, true},
      // YAML 1.2's core schema: only its own forms are numbers, booleans or
      // null; 1.1's others are strings. A tag of the application's own is
      // looked through: quoted, the value is a string whatever it reads as.
      {"---\nname: 0b101\ndescription: yes\n---\n", "0b101", "yes", true},
      {"---\nname: !custom \"42\"\ndescription: !custom 42\n---\n", "42", std::nullopt, true},
      // Keys are told apart by the value they read as: 1 and "1" are two keys,
      // 0x10 and 16 one, and so are null and ~, or 1.0 and 1.00.
      {"---\n1: a\n\"1\": b\nname: x\ndescription: y\n---\n", "x", "y", true},
      {"---\nyes: a\n\"yes\": b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\n0x10: a\n16: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\n0o17: a\n+15: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\nnull: a\n~: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\n1.0: a\n1.00: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\n.inf: a\n+.INF: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\n1: a\n1.0: b\n!t x: c\n!u x: d\n<<: e\nname: x\ndescription: y\n---\n", "x", "y", true},
      {"---\n<<: a\n<<: b\nname: x\ndescription: y\n---\n", "x", "y", false},
      {"---\nname: x\ndescription: y\n&k k1: a\n*k : b\n---\n", "x", "y", false},
      // A private-use character, which an escape can make, beside a literal
      // U+0085: each stays itself, and two keys differing only there are two.
      {"---\nname: n\ndescription: \"\\uE000\"\nnote: a\u0085b\n---\n", "n", "\uE000", true},
      {"---\nname: n\ndescription: d\n\"a\\uE000\": 1\n\"a\u0085\": 2\n---\n", "n", "d", true},
      // YAML 1.2 takes an omitted key, and a tab after the indentation of a
      // literal block's first line.
      {"---\nname: n\ndescription: d\n: v\n---\n", "n", "d", true},
      {"---\nname: n\ndescription: d\nx: {: v}\n---\n", "n", "d", true},
      {"---\nname: n\ndescription: |-\n \tbar\n---\n", "n", "bar", true},
      // ... and refuses a "#" glued to a block indicator, and a collection
      // key repeated, however it is written.
      {"---\nname: n\ndescription: d\nblock: ># c\n  x\n---\n", "n", "d", false},
      {"---\nname: n\ndescription: d\n? [a, b]\n: 1\n? [a, b]\n: 2\n---\n", "n", "d", false},
      {"---\nname: n\ndescription: d\n? {k: [1, 0x2]}\n: 1\n? {\"k\": [\"1\", 2]}\n: 2\n---\n", "n", "d", true},
      // A "%" line after the content, a reserved directive that no "---"
      // follows, and a line led by a tab folded into the value above: YAML
      // refuses each, though the library takes them.
      {"---\nname: n\ndescription: d\n%x\n---\n", "n", "d", false},
      {"---\n%FOO bar\nname: n\ndescription: d\n---\n", "n", "d", false},
      {"---\nname: n\ndescription: d\n\t[\n\t]\n---\n", "n", "d", false},
      // At the top level a quoted value goes on at the start of a line, "%"
      // and all.
      {"---\n{name: n, description: \"a\n%b\"}\n---\n", "n", "a %b", true},
      // "%YAML 1.1" asks for 1.2's reading wherever it stands among the
      // directives, on lines ended by a lone carriage return too.
      {"---\n%TAG !e! tag:e.com,2000:\r%YAML 1.1\r---\rname: n\rdescription: d\ra\u0085b: 1\r\n---\n", "n", "d", true},
      {"---\n%YAML 1.1\r%TAG !e! tag:e.com,2000:\r---\rname: n\rdescription: d\ra\u0085b: 1\r\n---\n", "n", "d", true},
      {"---\nname: n\ndescription: d\n? {k: [1, 0x2]}\n: 1\n? {\"k\": [0o1, 2]}\n: 2\n---\n", "n", "d", false},
      {"---\nname: n\ndescription: d\n? {k: [1, 0x2], j: ~}\n: 1\n? {j: null, \"k\": [0o1, 2]}\n: 2\n---\n", "n", "d",
       false},
      {"---\nname: n\ndescription: d\nbase: &b [x, {y: z}]\n? *b\n: 1\n? [x, {y: z}]\n: 2\n---\n", "n", "d", false},
      {"---\nname: n\ndescription: d\nloop: &l [*l]\n? *l\n: 1\n? [[x]]\n: 2\n---\n", "n", "d", true},
  };
  for (const auto& c : cases) {
    auto r = analyze_frontmatter(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->name, c.name) << c.text;
    EXPECT_EQ(r->description, c.description) << c.text;
    EXPECT_EQ(r->strict, c.strict) << c.text;
  }
  EXPECT_FALSE(analyze_frontmatter("no front matter").has_value());
}

// Each level names the one before nine times: walked path by path that is
// 9^24 visits; node by node it is a few hundred.
TEST(AnalyzeFrontmatter, NestedAliasesAreReadOnce) {
  for (bool repeated_key : {false, true}) {
    std::string text = "---\nname: a\ndescription: b\nl0: &l0 {";
    text += repeated_key ? "k: 1, k: 2}\n" : "k: 1, j: 2}\n";
    for (int i = 1; i <= 24; ++i) {
      const std::string prev = "*l" + std::to_string(i - 1);
      text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
      for (int j = 0; j < 9; ++j) text += (j ? ", " : "") + prev;
      text += "]\n";
    }
    text += "---\n";
    auto r = analyze_frontmatter(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->strict, !repeated_key);
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->description, "b");
  }
}

// What YAML refuses and the parser takes, and the bound of an implicit key
// counted in the original text's characters.
TEST(ReadStrictYaml, RefusesWhatYamlRefuses) {
  // Sixty-four one-character anchor names that a YAML 1.1 reader does not
  // take, the last in a key of exactly 1,024 characters.
  std::string anchors;
  std::string last;
  for (char32_t c = 0xC0; c < 0xC0 + 64; ++c) {
    last = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    anchors += "a" + std::to_string(c) + ": &" + last + " x\n";
  }
  const std::string key = "&" + last + " " + std::string(1021, 'k');  // 1,024 characters
  const std::string wide = std::string(1000, 'k') + "\u00e9\u00e9\u00e9";  // 1,003 characters, 1,006 bytes
  struct Case {
    std::string body;
    bool strict;
  } cases[] = {
      {anchors + key + ": v\n", true},
      {anchors + key + "k: v\n", false},
      {anchors + key + " : v\n", false},  // the white space before ":" counts
      {std::string(1024, 'k') + ": v\n", true},
      {"\"" + std::string(1022, 'k') + "\": v\n", true},
      {"\"" + std::string(1023, 'k') + "\": v\n", false},
      {"[" + std::string(1025, 'k') + ": v]\n", false},  // a pair in a flow sequence
      {"[? " + std::string(1025, 'k') + " : v]\n", true},  // ... but an explicit one
      {"{" + std::string(1025, 'k') + ": v}\n", true},  // a flow mapping's keys have no bound
      {"? " + std::string(1025, 'k') + "\n: v\n", true},
      {"[" + std::string(1020, 'k') + "]: v\n", true},
      {"[" + std::string(1030, 'k') + "]: v\n", false},
      {wide + ": v\n", true},
      {wide + wide + ": v\n", false},
      // DEL and the C1 controls are outside YAML's characters, quoted or not.
      {"k: a\x7f" "b\n", false},
      {"k: \"a\xc2\x80" "b\"\n", false},
      {"k: \"a\xc2\x9f" "b\"\n", false},
      {"k: a\xc2\x85" "b\xc2\xa0" "c\n", true},
      // A directive is followed by "---".
      {"%YAML 1.2\nname: a\n", false},
      {"%TAG !e! tag:example.com,2000:\nname: a\n", false},
      {"%YAML 1.2\n---\nname: a\n", true},
      // A document that asks for YAML 1.1 is read as 1.2.
      {"%YAML 1.1\n---\nname: a\xc2\x85" "b\nq: \"\\/\"\n", true},
      {"%YAML 1.01\n---\nname: a\xe2\x80\xa8" "b\n", true},
      // A line that begins with "%" is a directive before the "---" of the
      // document, and text inside a scalar that goes on there; anywhere else
      // (which the library passes over) it is not YAML.
      {"\"a\n%b\"\n", true},
      {"'a\n%b'\n", true},
      {"\"a\n %b\"\n", true},
      {"a\n%b\n", true},
      {"--- |\nfoo\n%b\n", true},
      {"%FOO bar\n---\nname: a\n", true},
      {"%FOO bar\nname: a\n", false},
      {"name: n\ndescription: d\n%x\n", false},
      {"name: n\ndescription: d\r%x\r", false},
      {"k: |\n a\n%b\n", false},
      {"k: \"a\n%b\"\n", false},
      {"name: a\n...\n%FOO bar\n", false},
      // A line led by a tab goes on a scalar only past the indentation of
      // the collection it stands in, which counts spaces alone.
      {"description: d\n\t[\n\t]\n", false},
      {"- a\n\tb\n", false},
      {"k: a\n \tb\n", true},
      {"a\n\tb\n", true},
      {"k: d\n\t# c\n", true},
      {"k: a\n\t \n  b\n", true},
      {"k:\n \tv\n", true},
      {"k:\n  - a\n  \tb\n", false},
      {"k:\n  - a\n   \tb\n", true},
      // The library, taking its parser down after this error, freed a block
      // twice (and, were that block kept, looped for ever).
      {"? e:\t:", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::lint::read_strict_yaml(c.body).has_value(), c.strict) << c.body.substr(0, 80);
  }
}

// 2 to the power `e` in decimal digits, by doubling.
std::string decimal_power_of_two(int e) {
  std::vector<std::uint32_t> limbs = {1};  // base 10^9, least significant first
  for (int i = 0; i < e; ++i) {
    std::uint32_t carry = 0;
    for (auto& l : limbs) {
      const std::uint64_t v = std::uint64_t{l} * 2 + carry;
      l = static_cast<std::uint32_t>(v % 1000000000);
      carry = static_cast<std::uint32_t>(v / 1000000000);
    }
    if (carry) limbs.push_back(carry);
  }
  std::string out = std::to_string(limbs.back());
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    const std::string part = std::to_string(*it);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

// Integer keys are one key when their values are, however large, in decimal,
// octal and hexadecimal alike.
TEST(ReadStrictYaml, IntegerKeysAreToldApartByValueAtAnySize) {
  using core::lint::read_strict_yaml;
  const std::string big = decimal_power_of_two(20000);  // six thousand digits
  std::string big_plus_one = big;
  ++big_plus_one.back();  // a power of two ends in 2, 4, 6 or 8
  struct Case {
    std::string first, second;
    bool one_key;
  } cases[] = {
      {"0x1000000000000000000000000000000000", "5444517870735015415413993718908291383296", true},  // 2^132
      {"0x1000000000000000000000000000000000", "5444517870735015415413993718908291383297", false},
      {"0o1" + std::string(44, '0'), "0x1000000000000000000000000000000000", true},
      {"0x00001" + std::string(33, '0'), "+005444517870735015415413993718908291383296", true},
      {"-5444517870735015415413993718908291383296", "5444517870735015415413993718908291383296", false},
      {"-5444517870735015415413993718908291383296", "-05444517870735015415413993718908291383296", true},
      {"0xffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211455", true},   // 2^128 - 1
      {"0x100000000000000000000000000000000", "340282366920938463463374607431768211456", true},  // 2^128
      {"0x1" + std::string(5000, '0'), big, true},
      {"0x1" + std::string(5000, '0'), big_plus_one, false},
      {"0o4" + std::string(6666, '0'), big, true},
  };
  for (const auto& c : cases) {
    // Explicit keys: an implicit one is at most 1024 characters long.
    const std::string body = "? " + c.first + "\n: a\n? " + c.second + "\n: b\nname: x\n";
    EXPECT_EQ(read_strict_yaml(body).has_value(), !c.one_key) << c.first.substr(0, 50) << " " << c.second.substr(0, 50);
  }
}

// However many anchor names only a 1.2 reader takes, each is read as one:
// names that hold a quote or end in a colon (which, were they text, could
// end a quoted scalar or make a key) and the same characters in text that
// they do end, one after another.
TEST(ReadStrictYaml, AnchorNamesOfAnyNumberAreRead) {
  using core::lint::read_strict_yaml;
  std::string body;
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = std::string("a") + n + (i % 3 == 0 ? "'" : i % 3 == 1 ? "\"" : ":");
    body += "k" + n + ": &" + name + " v" + n + "\nr" + n + ": *" + name + "\n";
    body += "q" + n + ": \"x *b." + n + "\"\np" + n + ": 'it *is " + n + "'\ns" + n + ": see *c." + n + " too\n";
  }
  body += "name: *a0'\ndescription: *a4997:\n";
  auto doc = read_strict_yaml(body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(core::lint::yaml_field(*doc, "name"), "v0");
  EXPECT_EQ(core::lint::yaml_field(*doc, "description"), "v4997");
  // A YAML 1.1 reader would take "&a1\"" for an anchor named "a1" followed
  // by a quoted scalar.
  EXPECT_FALSE(read_strict_yaml(body + "x: *a1\n").has_value());
}

// An "&" or "*" is a name or text by where it stands, whatever the name
// holds, and a quote or colon in text still ends what it ends.
TEST(ReadStrictYaml, AnchorNamesAreToldFromTextWhereTheyStand) {
  struct Case {
    std::string body;
    std::optional<std::string> name, description;
  } cases[] = {
      {"q: \"x &a\\\" y\"\nname: &n'1 v\ndescription: *n'1\n", "v", "v"},   // an escaped quote ends nothing
      {"q: \"see &a\"\nname: &n: v\ndescription: *n:\n", "v", "v"},          // a quote that ends the scalar
      {"q: 'it *is'\nname: &n\" v\ndescription: [*n\"]\n", "v", std::nullopt},
      {"x &a1: y\nname: &n.1 v\ndescription: *n.1\n", "v", "v"},              // a key of plain text
      {"b: |\n  &a'1 *b\"2\nname: &n'1 v\ndescription: *n'1\n", "v", "v"},     // a block scalar
      {"# &a'1 \"\nname: &n\" v # *x'\ndescription: *n\"\n", "v", "v"},        // comments
      {"f: [&a'1 x, *a'1, {&b: y : *b:}]\nname: &n: v\ndescription: *n:\n", "v", "v"},
      {"q: \"one\n  &a\\\" two\n  three *b'\"\nname: &n'1 v\ndescription: *n'1\n", "v", "v"},
      {"&top'1\nname: v\ndescription: d\n", "v", "d"},
  };
  for (const auto& c : cases) {
    auto doc = core::lint::read_strict_yaml(c.body);
    ASSERT_TRUE(doc.has_value()) << c.body;
    EXPECT_EQ(core::lint::yaml_field(*doc, "name"), c.name) << c.body;
    EXPECT_EQ(core::lint::yaml_field(*doc, "description"), c.description) << c.body;
  }
}

// Past the bounds of nesting and of "%TAG" lines (which the library checks
// each against all before it) the body is not read strictly at all.
TEST(ReadStrictYaml, NestingAndDirectivesAreBounded) {
  using core::lint::read_strict_yaml;
  std::string nested = "name: a\nk: ";
  for (int i = 0; i < 99; ++i) nested += "[";
  nested += std::string(99, ']') + "\n";
  EXPECT_TRUE(read_strict_yaml(nested).has_value());
  EXPECT_FALSE(read_strict_yaml("k: " + std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_FALSE(read_strict_yaml(std::string(500000, '[') + std::string(500000, ']')).has_value());
  EXPECT_FALSE(read_strict_yaml("x: " + std::string(1000000, '[')).has_value());
  // Block and flow collections count together.
  std::string dashes;
  for (int i = 0; i < 60; ++i) dashes += "- ";
  EXPECT_TRUE(read_strict_yaml(dashes + std::string(40, '[') + "a" + std::string(40, ']')).has_value());
  EXPECT_FALSE(read_strict_yaml(dashes + std::string(41, '[') + "a" + std::string(41, ']')).has_value());
  EXPECT_FALSE(read_strict_yaml("x:\n  - [a, {b: " + std::string(100, '[')).has_value());
  // Brackets that open nothing: in text of every kind, which a line may go
  // on, and in flow collections' quoted and plain scalars.
  const std::string many(150, '[');
  const std::string not_nested[] = {
      "k: a" + many,
      "k: \"" + many + "\"",
      "k: '" + many + "'",
      "k: |\n  " + many + "\n  " + many + "\nname: a\n",
      "k: x # " + many,
      "# " + many,
      "k: a\n  " + many + "\n  - " + many + "\nname: a\n",
      "- a\n  " + many + "\n",
      "a\n" + many + "\n",
      "k: [a'b, \"]]\", c]\nj: '" + many + "'\n",
      "k: [\"\\\"" + many + "\", 'it''s" + many + "']\n",
      "k: {a: b, c: [d]}\nj: e" + many + "\n",
      "k:\n  \"" + many + "\n  " + many + "\"\n",
  };
  for (const auto& body : not_nested) EXPECT_TRUE(read_strict_yaml(body).has_value()) << body;

  auto doc = read_strict_yaml("# tags\n%TAG !e! tag:example.com,2000:\n---\nname: !e!x a\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(core::lint::yaml_field(*doc, "name"), "a");
  std::string directives;
  for (int i = 0; i < 40000; ++i) directives += "%TAG !t" + std::to_string(i) + "! tag:x,\n";
  EXPECT_FALSE(read_strict_yaml(directives + "---\nname: a\n").has_value());
  EXPECT_FALSE(read_strict_yaml("name: a\n...\n" + directives).has_value());
  // Lines ended by a lone carriage return are lines too.
  std::string cr_directives;
  for (int i = 0; i < 65; ++i) cr_directives += "%TAG !t" + std::to_string(i) + "! tag:e.com,2000:\r";
  EXPECT_FALSE(read_strict_yaml(cr_directives + "---\rname: a\r").has_value());
  EXPECT_TRUE(read_strict_yaml(cr_directives.substr(cr_directives.find('\r') + 1) + "---\rname: a\r").has_value());
}

bool same_document(const std::optional<core::lint::YamlDoc>& a, const std::optional<core::lint::YamlDoc>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->root != b->root || a->nodes.size() != b->nodes.size()) return false;
  for (std::size_t i = 0; i < a->nodes.size(); ++i) {
    const auto &x = a->nodes[i], &y = b->nodes[i];
    if (x.kind != y.kind || x.tag != y.tag || x.text != y.text || x.items != y.items) return false;
  }
  return true;
}

// The library keeps every token of a flow collection that may still be a
// key until it closes or its line ends: one that stays open on one line is
// handed to it with line breaks between its entries, and reads as written,
// the values of its scalars, its repeated keys and its keys too long to be
// keys among it.
TEST(ReadStrictYaml, FlowCollectionsOnOneLongLineReadAsWritten) {
  using core::lint::read_strict_yaml;
  std::string pairs;
  for (int i = 0; i < 200; ++i) pairs += "k" + std::to_string(i) + ": \"a,  b\", ";
  struct Case {
    std::string body;
    bool strict;
  } cases[] = {
      {"name: n\nx: [{" + pairs + "z: 1}]\n", true},
      {"name: n\nx: [{" + pairs + "k3: 1}]\n", false},
      {"name: n\nx:\n  - - [[{" + pairs + "z: [" + pairs + "]}, 'a,  b', c]]\n", true},
      {"[{" + pairs + "z: 1}: v]\n", false},  // too long to be a key
      {"[? {" + pairs + "z: 1} : v]\n", true},
      {"{name: n, " + pairs + "description: 'x,  y', j: [a, #b\n]}\n", true},
  };
  for (const auto& c : cases) {
    const core::lint::FlowReading flow = core::lint::read_flow(c.body);
    ASSERT_FALSE(flow.too_deep);
    EXPECT_TRUE(flow.broken.has_value()) << c.body.substr(0, 40);
    const auto doc = read_strict_yaml(c.body);
    EXPECT_EQ(doc.has_value(), c.strict) << c.body.substr(0, 40);
    EXPECT_TRUE(same_document(doc, core::lint::read_yaml_as_written(c.body))) << c.body.substr(0, 40);
  }
  auto doc = read_strict_yaml(cases[5].body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(core::lint::yaml_field(*doc, "description"), "x,  y");
}

TEST(TolerantField, ReadsBlocksUntilAnUnindentedLine) {
  EXPECT_EQ(tolerant_field("description: >\n  one\n\n  two\nnext: x\n  three", "description"), "one two");
  EXPECT_EQ(tolerant_field("description: |-\r\n  one\r\n  two\r\n", "description"), "one two");
  EXPECT_EQ(tolerant_field("description:\n", "description"), std::nullopt);
  EXPECT_EQ(tolerant_field("description: \"\"", "description"), std::nullopt);
  EXPECT_EQ(tolerant_field("description: \"a\" b \"", "description"), "a\" b ");
  EXPECT_EQ(tolerant_field(" description: x", "description"), std::nullopt);
}

TEST(FixFrontmatter, RewritesOnlyOffendingNameAndDescription) {
  const std::string text =
      "---\r\nname: planner\ndescription: Use when: the user asks for a plan\nother: a: b\n  name: c: d\n"
      "---\r\nBody: stays\r\n";
  auto fixed = fix_frontmatter(text);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(*fixed,
            "---\nname: planner\ndescription: >-\n  Use when: the user asks for a plan\nother: a: b\n  name: c: d\n"
            "---\r\nBody: stays\r\n");

  // The rewrite reads back strictly as the same text.
  auto only = fix_frontmatter("---\nname: n\ndescription: Use when: the user\n---\n");
  ASSERT_TRUE(only.has_value());
  auto doc = core::lint::read_strict_yaml(*frontmatter_body(*only));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(core::lint::yaml_field(*doc, "description"), "Use when: the user");
  auto r = analyze_frontmatter("---\nname: n\n" + fixed->substr(fixed->find("description")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->strict);  // "other: a: b" is still there
}

TEST(FixFrontmatter, LeavesAloneWhatItNeedNotOrCannotChange) {
  const std::string nothing_to_do[] = {
      "---\nname: a\ndescription: b\n---\n",                 // already strict
      "no front matter",                                     // no body
      "---\nname: a\ndescription: b: c\n",                   // not closed
      "---\nname: 'a: b'\ndescription: \"x\" y: z\n---\n",   // begins with a quote
      "---\nname: >-\n  a: b\ndescription: |\nx: y: z\n---\n",  // indicators, other keys
      "---\n  description: a: b\n---\n",                     // indented key line
  };
  for (const auto& t : nothing_to_do) EXPECT_EQ(fix_frontmatter(t), std::nullopt) << t;

  auto fixed = fix_frontmatter("---\nname: a: b\n---\n");
  EXPECT_EQ(fixed, "---\nname: >-\n  a: b\n---\n");
  // A blank line in the body is kept.
  EXPECT_EQ(fix_frontmatter("---\nname: a: b\n\n---\n"), "---\nname: >-\n  a: b\n\n---\n");
}

TEST(SkillMdFiles, RootFirstThenSortedSkills) {
  Pkg p;
  p.write("skills/b/SKILL.md", "x").write("skills/a/SKILL.md", "x").write("SKILL.md", "x");
  p.write("skills/notes.md", "x").mkdir("skills/empty");
  auto files = core::lint::skill_md_files(p.root());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], p.root() / "SKILL.md");
  EXPECT_EQ(files[1], p.root() / "skills/a/SKILL.md");
  EXPECT_EQ(files[2], p.root() / "skills/b/SKILL.md");
}

// The SKILL.md groups of the linter, over otherwise clean packages.
TEST(SkillMdRules, FindingsPerFile) {
  const std::string zero_bytes =
      " not recoverable even by a tolerant parser). Make name and description non-empty.";
  run_cases({
      {"skill without SKILL.md", "skill", {}, {"SKILL.md"}, {},
       {E("skill packages must include a SKILL.md (agent definition) at the package root or skills/<slug>/SKILL.md.")}},
      {"app without SKILL.md", "app", {}, {"SKILL.md"}, {},
       {E("app packages must include a SKILL.md (agent definition) at the package root or skills/<slug>/SKILL.md.")}},
      {"one finding per file, root first", "skill",
       {{"SKILL.md", "# no front matter\n"},
        {"skills/b/SKILL.md", "---\nname: b\n---\n"},
        {"skills/a/SKILL.md", "---\n---\n"},
        {"skills/c/SKILL.md", "---\n\n---\n"},
        {"skills/d/SKILL.md", "---\nname: d\ndescription: Use when: x\n---\n"},
        {"skills/e/SKILL.md", "---\nname: 42\ndescription: fine\n---\n"},
        {"skills/f/SKILL.md", "\xff\xfe"}},
       {}, {},
       {E("SKILL.md: must start with YAML frontmatter (--- name: ... description: ... ---) before the markdown body."),
        E("skills/a/SKILL.md: frontmatter not closed (missing terminating ---)."),
        E("skills/b/SKILL.md: frontmatter would load as 0 bytes (description" + zero_bytes),
        E("skills/c/SKILL.md: frontmatter would load as 0 bytes (name and description" + zero_bytes),
        W("skills/d/SKILL.md: frontmatter is not strict-valid YAML (likely an unquoted value with a colon-space). It "
          "parses via fallback, but strict readers can still 0-byte it. Run `varu-wiki pkg lint --fix` to rewrite the "
          "field as a block scalar without changing the text."),
        E("skills/e/SKILL.md: frontmatter would load as 0 bytes (name" + zero_bytes),
        E("skills/f/SKILL.md: must start with YAML frontmatter (--- name: ... description: ... ---) before the "
          "markdown body.")}},
      {"the version line is searched in the whole root SKILL.md, body included", "skill",
       {{"SKILL.md", "---\nname: t\ndescription: d\n---\nversion: \"2.0.0\"\n"}}, {}, {},
       {W("SKILL.md version (2.0.0) doesn't match package.json version (1.0.0). Bump them together.")}},
      {"matching version before a carriage return", "skill",
       {{"SKILL.md", "---\nname: t\ndescription: d\nversion: 1.0.0\r\n---\n"}}, {}, {}, {}},
      {"no version in the manifest", "skill", {{"SKILL.md", "---\nname: t\ndescription: d\nversion: 1.0.0\n---\n"}},
       {}, {{"version", nullptr}},
       {W("SKILL.md version (1.0.0) doesn't match package.json version (?). Bump them together.")}},
      {"only the root SKILL.md has its version checked", "skill",
       {{"skills/x/SKILL.md", "---\nname: t\ndescription: d\nversion: 9\n---\n"}}, {"SKILL.md"}, {}, {}},
      {"only skills have their version checked", "app",
       {{"SKILL.md", "---\nname: t\ndescription: d\nversion: 9\n---\n"}}, {}, {}, {}},
      {"components need no SKILL.md", "component", {{"SKILL.md", "nothing"}}, {}, {}, {}},
      {"bootstrap packages need no SKILL.md", "bootstrap", {}, {}, {}, {}},
  });
}

}  // namespace

// The reader learns of memory running out inside the library only through
// its own allocators: a library that imports another allocation function,
// or a machine whose relocations are not patched, is named here rather than
// found as a crash the first time memory runs out.
TEST(YamlEvents, TheLibrarysAllocationsAreWatched) {
  EXPECT_TRUE(core::lint::yaml_events::allocations_are_watched());
}
