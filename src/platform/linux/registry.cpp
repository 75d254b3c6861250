/*
 * Keeps a registry as folders on disk: a key is a folder below its hive's folder, and its values
 * sit together in one JSON file there. key_names() first turns a subkey into folded folder names,
 * so letter case and the 32-bit view are settled before a path is built. A reader calls open_key()
 * and passes the key it gets to query_value(); neither takes a lock. set_value() and
 * delete_value() differ only in the edit they hand to change(), which locks the hive, makes the
 * folders, reads the values, edits them and replaces the file.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/nofollow_files.h"
#include "support/hex.h"
#include "support/json.h"
#include "support/utf8.h"

namespace vuvo::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kValuesFile = "values.json";
// 4 << 20 is 4194304 bytes. read_values() compares this with the opened file's status and again
// with what it has read so far, which bounds the memory one key can take.
constexpr std::size_t kMaxValuesFile = 4u << 20;

// Only A to Z change ('Q' is 81, 81 - 65 + 97 = 113, 'q'); bytes of non-ASCII letters stay as they
// are, so two names that differ in the case of such a letter are different names.
std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Each name becomes one path component, so whatever could leave the hive or cut the path short is
// refused: an empty name, "." and "..", a slash, a zero byte, more than 255 bytes. An empty subkey
// is refused too, because it yields one empty name.
Result<std::vector<std::string>> key_names(std::string_view subkey, RegistryView view) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The test is <= so that a trailing backslash still yields its empty last name and is refused.
  // For "Software\Foo" (12 bytes) the names end at 8 and 12, start moves to 9 and then 13, and the
  // loop stops.
  while (start <= subkey.size()) {
    const std::size_t end = std::min(subkey.find('\\', start), subkey.size());
    const std::string_view name = subkey.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.size() > 255) {
      return fail("invalid_key", std::string(subkey));
    }
    names.push_back(fold(name));
    start = end + 1;
  }
  // A 32-bit program on a 64-bit machine sees SOFTWARE\X at SOFTWARE\WOW6432Node\X.
  if (view == RegistryView::view32 && !names.empty() && names[0] == "software" &&
      (names.size() < 2 || names[1] != "wow6432node")) {
    // "Software\Foo" becomes software, wow6432node, foo. A subkey that already names wow6432node
    // is left alone, so the part is not inserted twice.
    names.insert(names.begin() + 1, "wow6432node");
  }
  return names;
}

// One entry of a values file. The name keeps the spelling it was first stored with; comparisons
// fold it each time.
struct StoredValue {
  std::string name;
  RegistryValue value;
};

class LinuxRegistry final : public Registry {
 public:
  explicit LinuxRegistry(RegistryHives hives) : hives_(std::move(hives)) {}

  // Walks from the hive down, one name at a time, and stops at the first folder that does not
  // exist: the result is then empty, not an error. The returned key carries the root and the full
  // folder, so query_value() need not walk again.
  Result<std::optional<RegistryKey>> open_key(RegistryRoot root, std::string_view subkey,
                                              RegistryView view) override {
    auto names = key_names(subkey, view);
    if (!names) return std::unexpected(names.error());
    fs::path folder = hive(root);
    // The hive itself and every key folder down to this one must be trusted: a folder that someone
    // else may write could hold a planted key.
    auto top = check_folder(root, folder);
    if (!top) return std::unexpected(top.error());
    if (!*top) return std::optional<RegistryKey>{};
    for (const auto& name : *names) {
      folder /= name;
      auto present = check_folder(root, folder);
      if (!present) return std::unexpected(present.error());
      if (!*present) return std::optional<RegistryKey>{};
    }
    return std::optional<RegistryKey>(RegistryKey{root, folder});
  }

  // Reads the whole values file on each call, so nothing is cached between calls. An absent file
  // and an absent name both give an empty optional; an error means the file could not be used.
  Result<std::optional<RegistryValue>> query_value(const RegistryKey& key, std::string_view name) override {
    auto values = read_values(key.root, key.folder);
    if (!values) return std::unexpected(values.error());
    const std::string wanted = fold(name);
    for (const auto& v : *values) {
      if (fold(v.name) == wanted) return std::optional<RegistryValue>(v.value);
    }
    return std::optional<RegistryValue>{};
  }

  // Replacing a value keeps its place and its stored spelling: setting "PATH" over "Path" changes
  // the type and data but leaves the name "Path". A new name goes to the end.
  Result<void> set_value(RegistryRoot root, std::string_view subkey, RegistryView view, std::string_view name,
                         const RegistryValue& value) override {
    return change(root, subkey, view, [&](std::vector<StoredValue>& values) {
      const std::string wanted = fold(name);
      auto it = std::find_if(values.begin(), values.end(),
                             [&](const StoredValue& v) { return fold(v.name) == wanted; });
      if (it != values.end()) {
        it->value = value;
      } else {
        values.push_back({std::string(name), value});
      }
    });
  }

  // Removes each entry whose folded name matches. A name that is not there still succeeds.
  Result<void> delete_value(RegistryRoot root, std::string_view subkey, RegistryView view,
                            std::string_view name) override {
    return change(root, subkey, view, [&](std::vector<StoredValue>& values) {
      const std::string wanted = fold(name);
      std::erase_if(values, [&](const StoredValue& v) { return fold(v.name) == wanted; });
    });
  }

 private:
  const fs::path& hive(RegistryRoot root) const {
    return root == RegistryRoot::local_machine ? hives_.machine : hives_.user;
  }
  // Neither these modes nor the file modes below give write permission to group or others;
  // trusted() would otherwise turn down what change() has just made.
  mode_t folder_mode(RegistryRoot root) const { return root == RegistryRoot::local_machine ? 0755 : 0700; }
  mode_t file_mode(RegistryRoot root) const { return root == RegistryRoot::local_machine ? 0644 : 0600; }

  // Judges by owner and mode alone; callers test the kind of item themselves. The machine hive
  // accepts only root as owner. The user hive accepts the configured owner, the effective user of
  // this process, or root, since root may have written there.
  bool trusted(RegistryRoot root, const ItemStatus& s) const {
    // 022 is the write bit of group and of others: mode 0664 gives 020 and is refused, 0644 gives
    // 0 and goes on to the owner test.
    if ((s.mode & 022) != 0) return false;
    if (root == RegistryRoot::local_machine) return s.uid == 0;
    if (hives_.user_owner && s.uid == hives_.user_owner->first) return true;
    return s.uid == ::geteuid() || s.uid == 0;
  }

  // Root writing another account's hive hands what it made back to that account. Owners change
  // only through a descriptor of what this call opened or made: the account may swap any name in
  // its own hive at any moment, and a name could lead to a file of root's elsewhere.
  std::optional<std::pair<uid_t, gid_t>> new_item_owner(RegistryRoot root) const {
    if (root != RegistryRoot::current_user) return std::nullopt;
    return hives_.user_owner;
  }
  // Does nothing for the machine hive or without a configured owner. The result of fchown is
  // dropped: a folder that kept its old owner is then judged by check_folder().
  void give_to_user_owner(RegistryRoot root, const FileHandle& item) const {
    if (auto owner = new_item_owner(root)) (void)::fchown(item.native(), owner->first, owner->second);
  }

  // The hive's writer lock. Made with O_EXCL, so only a file this call created is handed over; one
  // found in its place is used only when it is a plain file of the hive's own with no other name (a
  // hard link there could be a file of root's anywhere on the file system). Links are not followed.
  Result<FileHandle> open_lock(RegistryRoot root, const FileHandle& hive_folder) const {
    // The lock file can vanish between the failed exclusive create and the open that follows,
    // which calls for another round. Three rounds bound this, so a file that keeps coming and
    // going ends in an error instead of an endless loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
      FileHandle made(
          ::openat(hive_folder.native(), ".lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made.valid()) {
        give_to_user_owner(root, made);
        return made;
      }
      if (errno != EEXIST) return fail("io_error", "registry lock");
      // O_NONBLOCK keeps the open from waiting on a special file put under this name; what was
      // opened is only known after the fstat below.
      FileHandle found(::openat(hive_folder.native(), ".lock", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!found.valid()) {
        if (errno == ENOENT) continue;  // removed since: make it again
        if (errno == ELOOP) return fail("access_denied", "registry lock: link");
        return fail("io_error", "registry lock");
      }
      struct stat st {};
      // Asked of the descriptor, not the name, so the answer describes the very file that will be
      // locked.
      if (::fstat(found.native(), &st) != 0) return fail("io_error", "registry lock");
      const ItemStatus status{ItemKind::regular, st.st_uid, st.st_gid, st.st_mode & 07777,
                              static_cast<std::uint64_t>(st.st_size)};
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !trusted(root, status))
        return fail("access_denied", "registry lock: not the hive's own file");
      return found;
    }
    return fail("io_error", "registry lock");
  }

  // True when the folder exists and is trusted; false when it does not exist.
  Result<bool> check_folder(RegistryRoot root, const fs::path& folder) const {
    auto s = inspect_nofollow(folder);
    if (!s) {
      if (s.error().code == "is_link") return fail("access_denied", folder.string() + ": link");
      return fail("io_error", s.error().message);
    }
    if (s->kind == ItemKind::missing) return false;
    if (s->kind != ItemKind::directory) return fail("io_error", folder.string() + ": not a key folder");
    if (!trusted(root, *s)) return fail("access_denied", folder.string() + ": writable by others");
    return true;
  }

  // Gives the values in file order. A key folder without a values file is a key without values, so
  // that case returns an empty list.
  Result<std::vector<StoredValue>> read_values(RegistryRoot root, const fs::path& folder) const {
    std::vector<StoredValue> values;
    auto file = open_read_nofollow(folder / kValuesFile);
    if (!file) {
      if (file.error().code == "not_found") return values;
      if (file.error().code == "is_link") return fail("access_denied", file.error().message);
      return fail("io_error", file.error().message);
    }
    auto st = file->status();
    if (!st || st->kind != ItemKind::regular || st->size > kMaxValuesFile)
      return fail("io_error", "values file");
    if (!trusted(root, *st))
      return fail("access_denied", (folder / kValuesFile).string() + ": writable by others");
    std::string text;
    std::uint8_t chunk[16384];
    for (;;) {
      auto n = file->read_some(chunk);
      if (!n) return fail("io_error", n.error().message);
      if (*n == 0) break;
      text.append(reinterpret_cast<const char*>(chunk), *n);
      // The size in the status was a snapshot; the file may have grown since, so the limit is
      // applied to the bytes really read. At most one chunk of 16384 bytes is held beyond it.
      if (text.size() > kMaxValuesFile) return fail("io_error", "values file too large");
    }
    auto doc = json::parse(text);
    if (!doc) return fail("io_error", "values file unreadable");
    static constexpr json::Field top[] = {{"values"}};
    auto slots = json::read_record(*doc, top);
    // Slots follow the order of the field list, so index 0 is "values" here, and 0, 1 and 2 are
    // name, type and data below. Reordering a list means renumbering its uses.
    if (!slots || !(*slots)[0]->is_array()) return fail("io_error", "values file unreadable");
    for (const auto& item : *(*slots)[0]) {
      static constexpr json::Field fields[] = {{"name"}, {"type"}, {"data"}};
      auto f = json::read_record(item, fields);
      if (!f) return fail("io_error", "values file unreadable");
      auto name = json::as_string(*(*f)[0]);
      auto type = json::as_u32(*(*f)[1]);
      auto data = json::as_string(*(*f)[2]);
      // One bad entry fails the whole read. Skipping it would make change() write the file back
      // without it and lose the value for good.
      if (!name || !type || !data) return fail("io_error", "values file unreadable");
      // Data is kept as hex because it is raw bytes, zeros included, which JSON text could not
      // carry as they are.
      auto bytes = from_hex(*data);
      if (!bytes) return fail("io_error", "values file unreadable");
      values.push_back({std::string(*name), RegistryValue{*type, std::string(bytes->begin(), bytes->end())}});
    }
    return values;
  }

  // The order matters: the hive folder must exist before the lock file can be made in it, and the
  // lock must be held before the values are read. The lock stays in a local until the function
  // returns, so it covers reading, editing and replacing. An error before the replacement leaves
  // the values file untouched, though folders made on the way remain.
  template <class Edit>
  Result<void> change(RegistryRoot root, std::string_view subkey, RegistryView view, Edit edit) {
    auto names = key_names(subkey, view);
    if (!names) return std::unexpected(names.error());
    fs::path folder = hive(root);
    auto top = create_folders_nofollow(folder, folder_mode(root));
    if (!top) return fail(top.error().code == "is_link" ? "access_denied" : "io_error", top.error().message);
    give_to_user_owner(root, *top);
    // One writer of a hive at a time, so two changes of one key never lose each other.
    auto lock = open_lock(root, *top);
    if (!lock) return std::unexpected(lock.error());
    // A signal can interrupt the wait for another writer; only that case is tried again.
    while (::flock(lock->native(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail("io_error", "registry lock");
    }
    // Created or found, every folder from the hive down must be trusted before a value is written.
    if (auto t = check_folder(root, folder); !t) return std::unexpected(t.error());
    for (const auto& name : *names) {
      folder /= name;
      auto made = create_folders_nofollow(folder, folder_mode(root));
      if (!made)
        return fail(made.error().code == "is_link" ? "access_denied" : "io_error", made.error().message);
      // Runs for a folder that was found as well as for one just made, and before the check, so
      // that the check sees the final owner.
      give_to_user_owner(root, *made);
      if (auto t = check_folder(root, folder); !t) return std::unexpected(t.error());
    }
    auto values = read_values(root, folder);
    if (!values) return std::unexpected(values.error());
    edit(*values);
    json::Record doc;
    doc["values"] = json::Record::array();
    for (const auto& v : *values) {
      json::Record item;
      item["name"] = v.name;
      item["type"] = v.value.type;
      item["data"] =
          to_hex(std::span(reinterpret_cast<const std::uint8_t*>(v.value.data.data()), v.value.data.size()));
      doc["values"].push_back(item);
    }
    // Mode and owner go along with the replacement because readers hold no lock and put the values
    // file through trusted() whenever they open it.
    auto written = replace_file_nofollow(folder / kValuesFile, json::dump(doc) + "\n", file_mode(root),
                                         new_item_owner(root));
    if (!written) return fail("io_error", written.error().message);
    return {};
  }

  RegistryHives hives_;
};

}  // namespace

// The data ends with a two-byte UTF-16 terminator that counts towards its size: "Ab" becomes 41 00
// 62 00 00 00, six bytes.
RegistryValue registry_string(std::string_view utf8_text) {
  std::string data = utf8_to_utf16le(utf8_text);
  data.append(2, '\0');
  return RegistryValue{kRegSz, data};
}

// Lowest byte first, whatever the machine's own byte order: 0x12345678 is stored as 78 56 34 12.
RegistryValue registry_dword(std::uint32_t value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return RegistryValue{kRegDword, data};
}

// The machine hive lies below the given root. The user hive comes from the environment, where only
// an absolute path counts: a relative or empty XDG_CONFIG_HOME falls back to HOME, and when that
// does not serve either, the user path stays empty.
RegistryHives registry_hives(const fs::path& root) {
  RegistryHives hives;
  hives.machine = root / "var/lib/vuvo/registry";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') {
    hives.user = fs::path(config) / "vuvo/registry";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    hives.user = fs::path(home) / ".config/vuvo/registry";
  }
  return hives;
}

std::unique_ptr<Registry> make_linux_registry(RegistryHives hives) {
  return std::make_unique<LinuxRegistry>(std::move(hives));
}

}  // namespace vuvo::platform
