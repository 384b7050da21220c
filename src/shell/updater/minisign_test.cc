// minisign keys and signatures made by the minisign tool itself, and what must not pass.
#include "src/shell/updater/minisign.h"

#include <functional>

#include <gtest/gtest.h>

#include "src/shell/updater/testing/release_fixture.h"

namespace tessway::shell::updater {
namespace {

using testing::as_bytes;
using testing::MinisignKeyPair;
using testing::SignatureForm;
using testing::TempDir;

// Makes one key pair and a second, different pair once per suite in a temporary folder; sign and
// verifies wrap the fixture and the parsers.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempDir("minisign");
    keys = new MinisignKeyPair(folder->path());
    other_keys = new MinisignKeyPair(folder->path() / "other");
  }
  // Deleted in the reverse order of creation, the folder last.
  static void TearDownTestSuite() {
    delete other_keys;
    delete keys;
    delete folder;
  }

  // Writes the content to the same file on every call, so each signature covers only the latest
  // content.
  static std::string sign(std::string_view content, SignatureForm form, const MinisignKeyPair& by = *keys) {
    testing::write_file(folder->path() / "artifact", content);
    return by.sign(folder->path() / "artifact", form);
  }
  // False when either text fails to parse, so a malformed input counts as not verifying.
  static bool verifies(std::string_view public_key, std::string_view signature, std::string_view content) {
    const auto key = parse_minisign_public_key(public_key);
    const auto parsed = parse_minisign_signature(signature);
    return key && parsed && verify_minisign(*key, *parsed, as_bytes(content));
  }

  static TempDir* folder;
  static MinisignKeyPair* keys;
  static MinisignKeyPair* other_keys;
};
TempDir* Minisign::folder = nullptr;
MinisignKeyPair* Minisign::keys = nullptr;
MinisignKeyPair* Minisign::other_keys = nullptr;

// The line at `index` (0-based) of a multi-line text.
std::string line_of(const std::string& text, int index) {
  std::size_t begin = 0;
  // Skips index line feeds. Example: for a, line feed, b, line feed with index 1, begin moves to 2
  // and the result is b.
  for (int i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Puts line in place of the line at index and keeps the line feed that ended it; the line at index
// must be followed by a line feed.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  return text.substr(0, begin) + line + text.substr(text.find('\n', begin));
}

TEST_F(Minisign, BothFormsOfTheToolVerifyWithTheKeyFileOrItsKeyLineAlone) {
  for (const SignatureForm form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    const std::string signature = sign("release bytes\n", form);
    const auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, form == SignatureForm::prehashed);
    // The fixture's signatures carry this trusted comment, which the parser keeps without its
    // prefix.
    EXPECT_EQ(parsed->trusted_comment, "calvion-tessway release");
    EXPECT_TRUE(verifies(keys->public_key(), signature, "release bytes\n"));
    EXPECT_TRUE(verifies(line_of(keys->public_key(), 1), signature, "release bytes\n"));
  }
}

TEST_F(Minisign, AlteredContentCommentOrKeyDoesNotVerify) {
  for (const SignatureForm form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    SCOPED_TRACE(form == SignatureForm::prehashed ? "prehashed" : "legacy");
    const std::string signature = sign("release bytes\n", form);
    EXPECT_FALSE(verifies(keys->public_key(), signature, "release bytes!\n"));
    // Empty content must fail as well.
    EXPECT_FALSE(verifies(keys->public_key(), signature, ""));
    EXPECT_FALSE(verifies(keys->public_key(), replace_line(signature, 2, "trusted comment: something else"),
                          "release bytes\n"));
    EXPECT_FALSE(verifies(other_keys->public_key(), signature, "release bytes\n"));

    // The right key id with another key's bytes: the ids agree, the signature does not.
    auto forged = *parse_minisign_public_key(other_keys->public_key());
    forged.key_id = parse_minisign_public_key(keys->public_key())->key_id;
    EXPECT_FALSE(verify_minisign(forged, *parse_minisign_signature(signature), as_bytes("release bytes\n")));

    // A signature of the same bytes in the other form claims the wrong algorithm.
    auto other_form = *parse_minisign_signature(signature);
    // Flipping the flag makes verification check the signature against the digest instead of the
    // data, or the reverse, so it no longer matches.
    other_form.prehashed = !other_form.prehashed;
    EXPECT_FALSE(verify_minisign(*parse_minisign_public_key(keys->public_key()), other_form,
                                 as_bytes("release bytes\n")));
  }
}

TEST_F(Minisign, AGlobalSignatureFromAnotherSignatureDoesNotVerify) {
  const std::string first = sign("release bytes\n", SignatureForm::prehashed);
  const std::string second = sign("other bytes\n", SignatureForm::prehashed);
  const std::string mixed = replace_line(first, 3, line_of(second, 3));
  EXPECT_FALSE(verifies(keys->public_key(), mixed, "release bytes\n"));
}

TEST_F(Minisign, MalformedSignaturesAndKeysAreRefused) {
  const std::string signature = sign("x", SignatureForm::prehashed);
  const std::string key_line = line_of(keys->public_key(), 1);
  const std::string sig_line = line_of(signature, 1);
  const struct {
    const char* name;
    std::function<std::string()> text;
  } signatures[] = {
      {"empty", [] { return std::string(); }},
      {"three lines", [&] { return signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1); }},
      {"no untrusted comment prefix", [&] { return replace_line(signature, 0, "comment: x"); }},
      {"no trusted comment prefix", [&] { return replace_line(signature, 2, "trusted_comment: x"); }},
      {"unknown algorithm", [&] { return replace_line(signature, 1, "Xx" + sig_line.substr(2)); }},
      {"signature unpadded", [&] { return replace_line(signature, 1, sig_line.substr(0, sig_line.size() - 1)); }},
      {"signature too short", [&] { return replace_line(signature, 1, sig_line.substr(0, sig_line.size() - 4)); }},
      {"not base64", [&] { return replace_line(signature, 1, "*" + sig_line.substr(1)); }},
      {"global signature cut", [&] { return replace_line(signature, 3, line_of(signature, 3).substr(4)); }},
      {"a fifth line", [&] { return signature + "extra\n"; }},
  };
  // Each case's name is printed with any failure, so the failing input is known.
  for (const auto& c : signatures) EXPECT_FALSE(parse_minisign_signature(c.text())) << c.name;

  const struct {
    const char* name;
    std::string text;
  } keys_[] = {
      {"empty", ""},
      {"comment only", "untrusted comment: minisign public key 0\n"},
      {"two key lines", key_line + "\n" + key_line + "\n"},
      {"prehashed algorithm", "RUR" + key_line.substr(3)},
      {"cut", key_line.substr(0, key_line.size() - 4)},
      {"a signature line", sig_line},
      {"comment after the key", key_line + "\nuntrusted comment: x\n"},
  };
  // These fail for different reasons: the line count, the decoded size, or the tag, which must be
  // the legacy one for keys. A signature line decodes to 74 bytes, not the 42 a key needs.
  for (const auto& c : keys_) EXPECT_FALSE(parse_minisign_public_key(c.text)) << c.name;
}

// Only strict text decodes. Missing padding fails, and so do nonzero leftover bits (Zh==, Zm9=),
// padding before the end, the URL-safe alphabet and whitespace. The +/+/ case covers the last two
// alphabet characters.
TEST(Base64, OnlyCanonicalPaddedStandardTextDecodes) {
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("Zg=="), "f");
  EXPECT_EQ(decode_base64("Zm8="), "fo");
  EXPECT_EQ(decode_base64("Zm9v"), "foo");
  EXPECT_EQ(decode_base64("+/+/"), "\xfb\xff\xbf");
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "-_-_", "Zm9v\n", "Zm 9"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessway::shell::updater
