/*
 * Checks that a restore token survives a save and a load, and that damaged, foreign or misplaced
 * files are refused with one exact event. The fixture gives each test its own folder holding a
 * machine-id file and a path for the token file, which does not exist at first. Calls to the store
 * run inside events_of, which captures standard error, parses the event lines and checks that the
 * token is not among them. Tests that need a valid file start from saved_document, then alter the
 * JSON or the file system and load again.
 */
#include "token/restore_token_store.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "tests/support/process.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 36 characters long; the token_len and ciphertext length checks depend on it.
constexpr const char* kToken = "4c7d0c2e-5f0a-4a8e-9d7f-2f4b1b0c9e11";

class TokenStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zel_token_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    machine_id_ = dir_ / "machine-id";
    write(machine_id_, "0123456789abcdef0123456789abcdef\n");
    path_ = (dir_ / "token.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // Runs `action` and returns the events it logged.
  template <typename Action>
  std::vector<json> events_of(Action action) {
    // GoogleTest allows one stderr capture at a time, so an action must not call events_of,
    // saved_document or load_document itself.
    testing::internal::CaptureStderr();
    action();
    const std::string err = testing::internal::GetCapturedStderr();
    // Checked on each captured call, so failure paths are covered as well as successful ones.
    EXPECT_EQ(err.find(kToken), std::string::npos) << "an event carries the token";
    return test::parse_events(err);
  }

  // Each call builds a new store, so a load cannot lean on state left in the object that saved,
  // and a changed machine-id file takes effect at the next call.
  RestoreTokenStore store() const { return RestoreTokenStore(machine_id_.string(), 1000); }

  json saved_document() {
    bool saved = false;
    // The events are dropped here; only the result and the written file matter to callers.
    events_of([&] { saved = store().save(path_, kToken, "sway"); });
    EXPECT_TRUE(saved);
    return json::parse(read(path_));
  }

  // Stores `doc` and returns the events of loading it; `loaded` gets the result.
  std::vector<json> load_document(const std::string& text, std::optional<std::string>* loaded = nullptr) {
    write(path_, text);
    return events_of([&] {
      // The result is handed over even when it is nullopt, so a value the caller had in `loaded`
      // is overwritten.
      auto result = store().load(path_);
      if (loaded) *loaded = result;
    });
  }

  fs::path dir_;
  fs::path machine_id_;
  std::string path_;
};

TEST_F(TokenStoreTest, RoundTripWithExactLayout) {
  std::vector<json> events = events_of([&] { EXPECT_TRUE(store().save(path_, kToken, "sway")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.saved");
  EXPECT_EQ(events[0]["path"], path_);
  EXPECT_EQ(events[0]["compositor"], "sway");
  EXPECT_EQ(events[0]["token_len"], 36);

  const std::string text = read(path_);
  // regex_match must cover the whole text, so this fixes the key order, the two-space indent and
  // the lack of a final newline. The nonce is 32 Base64 characters without padding: 32 * 6 / 8 =
  // 24 bytes.
  const std::regex layout(
      "\\{\n"
      "  \"ciphertext\": \"[A-Za-z0-9+/]+=*\",\n"
      "  \"compositor\": \"sway\",\n"
      "  \"created_at\": [0-9]+,\n"
      "  \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "  \"version\": 1\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  const json doc = json::parse(text);
  // The ciphertext decodes to 36 + 16 = 52 bytes, so 128 leaves ample room; sodium_base642bin
  // fails if the output does not fit.
  std::vector<unsigned char> raw(128);
  std::size_t length = 0;
  const std::string ciphertext = doc["ciphertext"];
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), ciphertext.data(), ciphertext.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(length, std::strlen(kToken) + 16);

  std::optional<std::string> loaded;
  events = events_of([&] { loaded = store().load(path_); });
  EXPECT_EQ(loaded, kToken);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.loaded");
  EXPECT_EQ(events[0]["token_len"], 36);
  EXPECT_EQ(events[0]["compositor"], "sway");
  EXPECT_EQ(events[0]["created_at"], doc["created_at"]);
}

// Token, compositor and key inputs are the same in both saves, so a difference in ciphertext can
// only come from the nonce.
TEST_F(TokenStoreTest, EverySaveUsesAFreshNonce) {
  const json first = saved_document();
  const json second = saved_document();
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["ciphertext"], second["ciphertext"]);
}

TEST_F(TokenStoreTest, LeftoverTemporaryFileOrLinkIsNeverReused) {
  const std::string tmp = path_ + ".tmp";
  // The stale file gets mode 0644 so that reusing it would show: its mode would travel with the
  // rename to the token path.
  write(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  saved_document();
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path victim = dir_ / "victim";
  write(victim, "keep me");
  ::chmod(victim.c_str(), 0644);
  // Writing through this link would overwrite the victim, and renaming it would leave a link at
  // the token path. The checks below look for both.
  fs::create_symlink(victim, tmp);
  saved_document();
  EXPECT_EQ(read(victim), "keep me");
  // lstat, because stat would follow a link at the token path and report its target.
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // symlink_status looks at the entry itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(TokenStoreTest, SaveFailures) {
  // An empty token is refused with a warning and leaves no file at the token path.
  std::vector<json> events = events_of([&] { EXPECT_FALSE(store().save(path_, "", "sway")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.save.empty_token");
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_FALSE(fs::exists(path_));

  // The parent folder is missing, so the temporary file is what fails to open; the event therefore
  // names the .tmp path, not the target.
  const std::string missing_dir = (dir_ / "nowhere" / "token.json").string();
  events = events_of([&] { EXPECT_FALSE(store().save(missing_dir, kToken, "sway")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.save.open_tmp_failed");
  EXPECT_EQ(events[0]["path"], missing_dir + ".tmp");
  EXPECT_EQ(events[0]["errno"], ENOENT);
  EXPECT_EQ(events[0]["strerror"], std::strerror(ENOENT));

  // A directory in the way of the rename: the old target stays, the temp goes.
  fs::create_directory(path_);
  write(fs::path(path_) / "inside", "x");
  events = events_of([&] { EXPECT_FALSE(store().save(path_, kToken, "sway")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.save.rename_failed");
  EXPECT_EQ(events[0]["from"], path_ + ".tmp");
  EXPECT_EQ(events[0]["to"], path_);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// Whatever sits at the token path, start-up neither blocks nor reads without
// end, and save never replaces anything but a regular file.
TEST_F(TokenStoreTest, OnlyARegularFileOfTokenSizeIsLoadedOrReplaced) {
  const json doc = saved_document();
  const fs::path real = dir_ / "real.json";
  // The valid file moves aside, which frees the token path and gives the "link to a token" case a
  // target that would load if links were followed.
  fs::rename(path_, real);

  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* event;
  };
  // Links are reported as if no file were there, while the FIFO, the device node and the oversized
  // file count as unparsable. The oversized text is a valid document followed by 5000 spaces,
  // which JSON permits, so its size alone is the reason to refuse it.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "restore_token.json_parse_failed"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }, "restore_token.no_existing_file"},
      {"zero device node",
       [&] { ASSERT_EQ(::mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0); },  // CI runs as root
       "restore_token.json_parse_failed"},
      {"link to a token", [&] { fs::create_symlink(real, path_); }, "restore_token.no_existing_file"},
      {"oversized", [&] { write(path_, doc.dump(2) + std::string(5000, ' ')); }, "restore_token.json_parse_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the entry of the previous case; for a link that is the link, not its target. On the
    // first pass nothing is there, which is not an error.
    fs::remove(path_);
    c.plant();
    struct stat before {};
    // lstat records the planted entry itself, to compare with after the save.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    std::optional<std::string> loaded;
    auto events = events_of([&] { loaded = store().load(path_); });
    EXPECT_FALSE(loaded);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], c.event);

    // The oversized case is a regular file, which save may replace, so the refusal checks below do
    // not apply to it.
    if (S_ISREG(before.st_mode)) continue;
    events = events_of([&] { EXPECT_FALSE(store().save(path_, kToken, "sway")); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "restore_token.save.rename_failed");
    EXPECT_EQ(events[0]["errno"], EEXIST);
    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // The same type, mode and inode show that the planted entry is still there, not a new one of
    // the same kind.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + ".tmp")));
  }
  // The largest token file the store accepts is well above a real one.
  fs::remove(path_);
  std::optional<std::string> loaded;
  // Padded with spaces to exactly 4096 bytes: a document of 300 bytes would get 3796. This size
  // must still load, so it pins the accepting side of the limit.
  load_document(doc.dump(2) + std::string(4096 - doc.dump(2).size(), ' '), &loaded);
  EXPECT_EQ(loaded, kToken);
}

TEST_F(TokenStoreTest, KeyNeedsTheMachineIdentity) {
  const json doc = saved_document();
  const std::string text = read(path_);
  // Each entry changes one input and keeps the other: first another machine id with uid 1000, then
  // the original id with uid 1001. Either change alone must make decryption fail.
  const struct {
    std::string machine_id;
    std::uint32_t uid;
  } others[] = {{"fedcba9876543210fedcba9876543210\n", 1000}, {"0123456789abcdef0123456789abcdef\n", 1001}};
  for (const auto& other : others) {
    write(machine_id_, other.machine_id);
    std::optional<std::string> loaded;
    const auto events = events_of([&] { loaded = RestoreTokenStore(machine_id_.string(), other.uid).load(path_); });
    EXPECT_FALSE(loaded);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "restore_token.decrypt_failed");
    EXPECT_EQ(events[0]["path"], path_);
    EXPECT_EQ(events[0]["hint"], "machine-id/uid mismatch or tampered file");
    EXPECT_EQ(read(path_), text);  // load never changes the file
  }

  const struct {
    const char* content;
    // The second text shows that an empty first line counts as an empty id even when more text
    // follows. The token file is still the valid one, so the event can only come from the id.
    const char* event;
  } broken_ids[] = {{"", "restore_token.machine_id_empty"}, {"\nabc\n", "restore_token.machine_id_empty"}};
  for (const auto& broken : broken_ids) {
    write(machine_id_, broken.content);
    const auto events = events_of([&] { EXPECT_FALSE(store().load(path_)); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], broken.event);
  }
  // With the id file gone, save must fail too, not only load.
  fs::remove(machine_id_);
  const auto events = events_of([&] { EXPECT_FALSE(store().save(path_, kToken, "sway")); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.machine_id_unreadable");
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // The length from sodium includes the terminating zero: 23 bytes need 32 characters plus one.
  // The resize below cuts the string back to the characters before that zero.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Flips one character of a Base64 text so that it still decodes.
std::string flip(std::string text) {
  // The third character carries six data bits, so the decoded bytes really change. The text must
  // have at least three characters; picking A or B guarantees a different one.
  text[2] = text[2] == 'A' ? 'B' : 'A';
  return text;
}

TEST_F(TokenStoreTest, DamagedFilesFailWithTheirEvent) {
  const json good = saved_document();
  // Builds the file text from a copy of the good document with one member replaced, or removed
  // when the value is the discarded marker `erase`. `good` stays intact for the next case.
  auto with = [&](const char* key, json value) {
    json doc = good;
    if (value.is_discarded())
      doc.erase(key);
    else
      doc[key] = value;
    return doc.dump(2);
  };
  const json erase = json::value_t::discarded;
  // `field` is the version the event must report, and null skips that check; a missing version is
  // reported as -1. The byte strings are one too short: 23 against the nonce's 24, and 15 against
  // the 16 that the ciphertext adds to the token. A missing nonce or ciphertext has its own event,
  // while a member of the wrong type counts as a parse failure, as does valid JSON that is not an
  // object.
  const struct {
    std::string text;
    std::string event;
    json field;
  } cases[] = {
      {with("ciphertext", flip(good["ciphertext"])), "restore_token.decrypt_failed", nullptr},
      {with("nonce", flip(good["nonce"])), "restore_token.decrypt_failed", nullptr},
      {with("version", 2), "restore_token.unsupported_version", 2},
      {with("version", erase), "restore_token.unsupported_version", -1},
      {with("nonce", base64(std::vector<unsigned char>(23, 7))), "restore_token.nonce_decode_failed", nullptr},
      {with("nonce", "!!!not base64!!!"), "restore_token.nonce_decode_failed", nullptr},
      {with("ciphertext", base64(std::vector<unsigned char>(15, 7))), "restore_token.ciphertext_decode_failed",
       nullptr},
      {with("nonce", erase), "restore_token.missing_fields", nullptr},
      {with("ciphertext", erase), "restore_token.missing_fields", nullptr},
      {"", "restore_token.json_parse_failed", nullptr},
      {good.dump(2).substr(0, 40), "restore_token.json_parse_failed", nullptr},
      {"[1, 2, 3]", "restore_token.json_parse_failed", nullptr},
      {"\"just a string\"", "restore_token.json_parse_failed", nullptr},
      {with("nonce", 12345), "restore_token.json_parse_failed", nullptr},
      {with("ciphertext", json::array()), "restore_token.json_parse_failed", nullptr},
      {with("compositor", 7), "restore_token.json_parse_failed", nullptr},
      {with("version", "1"), "restore_token.json_parse_failed", nullptr},
      {with("created_at", "yesterday"), "restore_token.json_parse_failed", nullptr},
  };
  for (const auto& c : cases) {
    // Starts with a value, so the check below passes only if the load ran and returned nothing.
    std::optional<std::string> loaded = "unset";
    const auto events = load_document(c.text, &loaded);
    EXPECT_FALSE(loaded) << c.text;
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0]["event"], c.event) << c.text;
    EXPECT_EQ(events[0]["level"], "warn") << c.text;
    if (!c.field.is_null()) {
      EXPECT_EQ(events[0]["version"], c.field);
    }
    if (c.event == "restore_token.json_parse_failed") {
      EXPECT_EQ(events[0]["path"], path_);
      EXPECT_TRUE(events[0]["error"].is_string());
    }
  }
}

// The compositor and creation time can be edited without breaking decryption, so they say nothing
// reliable about the token; load just passes them on to its event.
TEST_F(TokenStoreTest, UnauthenticatedMembersAreOnlyReported) {
  json doc = saved_document();
  doc["compositor"] = "Hyprland";
  doc["created_at"] = 1234;
  std::optional<std::string> loaded;
  auto events = load_document(doc.dump(2), &loaded);
  EXPECT_EQ(loaded, kToken);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["compositor"], "Hyprland");
  EXPECT_EQ(events[0]["created_at"], 1234);

  // Without these members the token still loads, and the event falls back to "unknown" and 0. The
  // version written as 1.0 shows that a floating-point one is accepted too.
  doc.erase("compositor");
  doc.erase("created_at");
  doc["version"] = 1.0;
  events = load_document(doc.dump(2), &loaded);
  EXPECT_EQ(loaded, kToken);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["compositor"], "unknown");
  EXPECT_EQ(events[0]["created_at"], 0);
}

// A missing file is logged as info, not as a warning like the damaged ones, and loading must not
// create it.
TEST_F(TokenStoreTest, MissingFileIsTheFirstRun) {
  const auto events = events_of([&] { EXPECT_FALSE(store().load(path_)); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "restore_token.no_existing_file");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["path"], path_);
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace zel
