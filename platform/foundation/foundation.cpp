/*
 * Implements the foundation layer's UUIDs, property-list reading and writing, user defaults,
 * bundles, numeric string comparison, logging and the signal-driven main loop. Parse sends binary
 * lists through CheckBinaryShape, which checks depth, value count, expanded size and structure
 * before libplist decodes them, and FromNode then converts libplist's nodes into PlistValue trees.
 * XML is read by plist_xml, and writing goes back through ToNode or plist_xml. UserDefaults keeps
 * one domain's dictionary in memory under a mutex, rereads the file whenever its stamp changes and
 * writes the whole dictionary back after each change. Log output goes to a record hook, else a
 * capture hook, else a timestamped line on standard error.
 */
#include "foundation.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "dispatch.h"
#include "platform_paths.h"
#include "property_list_xml.h"

namespace platform::foundation {

// ---- UUID ---------------------------------------------------------------------------------

Uuid Uuid::Random() {
  Uuid uuid;
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so it is called until all 16
  // bytes are filled. Any failure other than EINTR aborts through FatalError.
  while (filled < sizeof uuid.bytes_) {
    ssize_t n = getrandom(uuid.bytes_ + filled, sizeof uuid.bytes_ - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      FatalError("no source of random numbers");
    }
  }
  // Overwrites the version and variant bits that mark the UUID as randomly generated.
  uuid.bytes_[6] = static_cast<uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40);
  uuid.bytes_[8] = static_cast<uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::Parse(const std::string& text) {
  // Only the 36-character hyphenated form is accepted: 32 hex digits, with hyphens at offsets 8,
  // 13, 18 and 23.
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The skipped hyphen positions keep the digit pairs aligned, so the last pair is at 34 and 35
    // and text[i + 1] stays within the text.
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The 32 digits form exactly 16 pairs, one per byte; upper and lower case are both accepted.
    uuid.bytes_[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::ToString() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Always writes uppercase hex, so a lowercase input parses to the same bytes but reads back in
    // uppercase.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 15];
  }
  return text;
}

bool Uuid::operator==(const Uuid& other) const { return std::memcmp(bytes_, other.bytes_, 16) == 0; }

// ---- property lists -------------------------------------------------------------------------

const PlistDictionary* PlistValue::AsDictionary() const {
  auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value);
  // Null both when another type is held and when the held dictionary pointer is null.
  return dict && *dict ? dict->get() : nullptr;
}

namespace {

PlistValue FromNode(plist_t node, int depth = 0) {
  PlistValue out;
  // A node at the depth limit becomes a default PlistValue rather than failing; binary lists
  // deeper than the limit were already refused by CheckBinaryShape.
  if (!node || depth >= static_cast<int>(kMaxPropertyListDepth)) return out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      // libplist hands back a malloc'd copy, which is freed once it has been copied.
      plist_get_string_val(node, &text);
      if (text) {
        out.value = std::string(text);
        free(text);
      }
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      out.value = flag != 0;
      break;
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      // The unsigned value is cast to int64_t, keeping its bits.
      out.value = static_cast<int64_t>(number);
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      out.value = number;
      break;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      out.value = Data(bytes, bytes + length);
      free(bytes);
      break;
    }
    case PLIST_ARRAY: {
      // Walked with an iterator: libplist finds an item by its index by walking the
      // items before it, which made reading an array of a million values take more
      // than ten minutes.
      auto array = std::make_shared<PlistArray>();
      array->reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, it, &item);
        if (!item) break;
        array->push_back(FromNode(item, depth + 1));
      }
      free(it);
      out.value = array;
      break;
    }
    case PLIST_DICT: {
      auto dict = std::make_shared<PlistDictionary>();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // The iterator signals the end with a null item; any key handed back with it is still
        // freed.
        if (!item) {
          free(key);
          break;
        }
        // Entries that come without a key are skipped.
        if (key) (*dict)[key] = FromNode(item, depth + 1);
        free(key);
      }
      free(it);
      out.value = dict;
      break;
    }
    default:
      break;
  }
  return out;
}

plist_t ToNode(const PlistValue& value) {
  if (auto text = std::get_if<std::string>(&value.value)) return plist_new_string(text->c_str());
  // Stored as a libplist unsigned node; a negative value keeps its bits.
  if (auto number = std::get_if<int64_t>(&value.value)) return plist_new_uint(static_cast<uint64_t>(*number));
  if (auto number = std::get_if<double>(&value.value)) return plist_new_real(*number);
  if (auto flag = std::get_if<bool>(&value.value)) return plist_new_bool(*flag ? 1 : 0);
  if (auto data = std::get_if<Data>(&value.value))
    return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto array = std::get_if<std::shared_ptr<PlistArray>>(&value.value)) {
    plist_t node = plist_new_array();
    if (*array)
      for (const auto& item : **array)
        if (plist_t child = ToNode(item)) plist_array_append_item(node, child);
    return node;
  }
  if (auto dict = std::get_if<std::shared_ptr<PlistDictionary>>(&value.value)) {
    plist_t node = plist_new_dict();
    if (*dict)
      for (const auto& [key, item] : **dict)
        if (plist_t child = ToNode(item)) plist_dict_set_item(node, key.c_str(), child);
    return node;
  }
  // Null for a value holding none of these types, such as a default PlistValue; as the root, this
  // makes WritePropertyListFile report that it cannot be encoded.
  return nullptr;
}

// ---- binary lists: limits checked before libplist sees the bytes ----

using plist_xml::kHoldsNul;
using plist_xml::kNotAPropertyList;
using plist_xml::TooDeep;
using plist_xml::TooManyValues;

std::string TooLarge(uint64_t budget) {
  return "the property list expands to more than " + pellix::SizeText(budget) +
         " when read (its shared objects counted at every reference)";
}

// Stores the reason when asked and returns false, so a check can end with return Refuse(...).
bool Refuse(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return false;
}

// Reads count bytes as an unsigned big-endian number, e.g. {0x01, 0x02} gives 258; every call here
// passes at most 8.
uint64_t BigEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// A binary list: its object table walked from the top object without recursion. An
// object shared by several containers is walked once; its depth, its number of values
// and the bytes it expands to (as the parser, which copies it for every reference,
// will make them) are remembered. An object reached again while it is still being
// walked refers to itself. A string holding a NUL is refused: libplist keeps its whole
// length beside a C string that ends at the NUL, and stops the program when it is read.
// So is an integer that does not fit in 64 bits with a sign (libplist would keep a part
// of it).
bool CheckBinaryShape(const uint8_t* data, size_t size, uint64_t budget, std::string* why) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  // A binary list needs at least its 8-byte header and 32-byte trailer.
  if (size < kHeader + kTrailer) return Refuse(why, kNotAPropertyList);
  const uint8_t* trailer = data + size - kTrailer;
  // The trailer as read here: byte 6 is the offset width, byte 7 the reference width, then three
  // 8-byte big-endian numbers give the object count, the top object's index and where the offset
  // table starts.
  const unsigned offsetSize = trailer[6], refSize = trailer[7];
  const uint64_t count = BigEndian(trailer + 8, 8), top = BigEndian(trailer + 16, 8);
  const uint64_t table = BigEndian(trailer + 24, 8), tableEnd = size - kTrailer;
  // Every later read relies on these bounds: widths from 1 to 8, a top index below the count, and
  // an offset table between header and trailer.
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
      table < kHeader || table > tableEnd)
    return Refuse(why, kNotAPropertyList);
  if (count > kMaxPropertyListValues) return Refuse(why, TooManyValues());
  // Division avoids overflowing count * offsetSize: the offset table needs room for count entries
  // before the trailer.
  if ((tableEnd - table) / offsetSize < count) return Refuse(why, kNotAPropertyList);

  struct Object {
    uint64_t index;
    uint64_t refs = 0;   // references it holds (a dictionary: its keys, then its values)
    uint64_t first = 0;  // where they start
    uint64_t next = 0;   // the next one to walk
    // Each object starts as one value costing kPropertyListValueBytes; its contents and children
    // add to that.
    uint64_t deepest = 0, values = 1, bytes = kPropertyListValueBytes;
  };
  // Reads an object's marker and length: its references for a container, the bytes of
  // its contents for a string or data. Null, or why the object cannot be read.
  auto describe = [&](Object& object, bool* container) -> const char* {
    // index is below count and the table holds count entries, so this read stays inside the
    // buffer.
    const uint64_t at = BigEndian(data + table + object.index * offsetSize, offsetSize);
    if (at < kHeader || at >= table) return kNotAPropertyList;
    const unsigned type = data[at] >> 4;
    if (type == 0x1 && (data[at] & 0xF) == 4) {
      // An integer of 16 bytes: libplist keeps its low 8, so what needs more is refused.
      if (table - at < 17) return kNotAPropertyList;
      const uint64_t high = BigEndian(data + at + 1, 8), low = BigEndian(data + at + 9, 8);
      // It fits when the high 8 bytes only extend the sign of the low 8: all zero with the low top
      // bit clear, or all ones with it set. High 0 with low 5 fits; high 1 does not.
      const bool fits = (high == 0 && low >> 63 == 0) || (high == UINT64_MAX && low >> 63 == 1);
      return fits ? nullptr : plist_xml::kIntegerOutOfRange;
    }
    *container = type == 0xA || type == 0xC || type == 0xD;  // array, set, dictionary
    const bool sized = *container || (type >= 0x4 && type <= 0x6);  // data, ASCII and UTF-16 strings
    if (!sized) return nullptr;
    uint64_t length = data[at] & 0xF, p = at + 1;
    // A low nibble of 0xF means an integer marker follows whose low nibble n gives 2^n length
    // bytes, e.g. 0x11 gives 2; widths above 8 are refused.
    if (length == 0xF) {  // the length follows as an integer object
      if (p >= table || data[p] >> 4 != 0x1) return kNotAPropertyList;
      const uint64_t bytes = uint64_t(1) << (data[p] & 0xF);
      if (bytes > 8 || ++p + bytes > table) return kNotAPropertyList;
      length = BigEndian(data + p, bytes);
      p += bytes;
    }
    if (*container) {
      // Parse refuses input over UINT32_MAX, so bounding length by the table offset keeps length *
      // 2 from overflowing.
      if (length > table) return kNotAPropertyList;
      object.refs = type == 0xD ? length * 2 : length;
      object.first = p;
      // All references must fit between their start and the offset table.
      return object.refs <= (table - p) / refSize ? nullptr : kNotAPropertyList;
    }
    const uint64_t unit = type == 0x6 ? 2 : 1;
    // Compared by division, so length * unit cannot overflow; a UTF-16 unit takes 2 bytes.
    if (length > (table - p) / unit) return kNotAPropertyList;
    if (type == 0x5 && std::memchr(data + p, 0, length)) return kHoldsNul;
    if (type == 0x6)
      for (uint64_t i = 0; i < length; ++i)
        if (data[p + 2 * i] == 0 && data[p + 2 * i + 1] == 0) return kHoldsNul;
    object.bytes += type == 0x6 ? length * 3 : length;  // UTF-16 becomes up to 3 bytes of UTF-8 a unit
    return nullptr;
  };
  enum : uint8_t { kUnseen, kWalking, kDone };
  // Per-object results indexed by object number: unseen, on the path or done, plus the depth,
  // value count and expanded bytes of finished objects. A shared object is therefore walked once,
  // and its totals are reused at every reference.
  std::vector<uint8_t> state(count, kUnseen);
  std::vector<uint8_t> depth(count, 0);
  std::vector<uint64_t> values(count, 0), bytes(count, 0);
  std::vector<Object> path;  // the containers being walked, the top object first
  // Starts the walk of an object: a container joins the path, anything else is done.
  auto enter = [&](uint64_t index) {
    Object object{index};
    bool container = false;
    if (const char* reason = describe(object, &container)) return Refuse(why, reason);
    if (!container) {
      state[index] = kDone;
      depth[index] = 1;
      values[index] = 1;
      bytes[index] = object.bytes;
      return true;
    }
    // A container that would make the path longer than the limit is refused before any of its
    // children is read.
    if (path.size() + 1 > kMaxPropertyListDepth) return Refuse(why, TooDeep());
    state[index] = kWalking;
    path.push_back(object);
    return true;
  };
  // Counts a walked object into the container being walked.
  auto add = [&](uint64_t index) {
    Object& parent = path.back();
    // A child's totals are added at every reference, so an object referenced three times counts
    // three times toward the value and byte limits.
    parent.deepest = std::max<uint64_t>(parent.deepest, depth[index]);
    parent.values += values[index];
    parent.bytes += bytes[index];
    if (parent.values > kMaxPropertyListValues) return Refuse(why, TooManyValues());
    if (parent.bytes > budget) return Refuse(why, TooLarge(budget));
    return true;
  };
  if (!enter(top)) return false;
  // A top object that is not a container is done at once; add never sees it, so its size is
  // checked here.
  if (bytes[top] > budget) return Refuse(why, TooLarge(budget));
  while (!path.empty()) {
    // Re-read from path.back() on every pass because enter may grow path and move its elements.
    Object& object = path.back();
    if (object.next < object.refs) {
      // next is advanced before the child is entered, so when a child container is finished and
      // popped, this parent resumes at its following reference.
      const uint64_t child = BigEndian(data + object.first + object.next++ * refSize, refSize);
      if (child >= count) return Refuse(why, kNotAPropertyList);
      // A child still on the path is one of its own ancestors, which makes a cycle.
      if (state[child] == kWalking) return Refuse(why, "the property list refers to itself");
      if (state[child] == kUnseen) {
        if (!enter(child)) return false;
        if (state[child] == kWalking) continue;  // walked first; added to its parent when done
      }
      if (!add(child)) return false;
      continue;
    }
    // Copied before pop_back, which destroys the element that object refers to.
    const Object done = object;
    path.pop_back();
    // deepest counts the levels below this container, so its depth is deepest + 1; an array of
    // strings has depth 2.
    if (done.deepest + 1 > kMaxPropertyListDepth) return Refuse(why, TooDeep());
    state[done.index] = kDone;
    depth[done.index] = static_cast<uint8_t>(done.deepest + 1);
    values[done.index] = done.values;
    bytes[done.index] = done.bytes;
    // Folds the finished container into its parent, where add checks the parent's new totals
    // against the limits.
    if (!path.empty() && !add(done.index)) return false;
  }
  return true;
}

// A binary list ("bplist00") is checked as above and read by libplist; anything else is
// read as XML.
bool Parse(const uint8_t* data, size_t size, uint64_t fileLimit, PlistValue* out, std::string* why) {
  // Empty input and anything over UINT32_MAX are refused; libplist is handed the size as a 32-bit
  // length.
  if (size == 0 || size > UINT32_MAX) return Refuse(why, kNotAPropertyList);
  // Input shorter than the 8-byte magic, or not starting with it, goes to the XML reader.
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0)
    return plist_xml::Read(std::string_view(reinterpret_cast<const char*>(data), size), out, why);
  // The budget follows the list's own size (with the usual file limit as a floor), never
  // more than the reader's limit: what a read takes stays linear in the bytes read, also
  // for readers that admit large files.
  const uint64_t budget =
      kMaxPropertyListExpansion * std::min<uint64_t>(std::max<uint64_t>(size, kMaxPropertyListFileBytes),
                                                     std::min<uint64_t>(fileLimit, UINT32_MAX));
  // With the reader's limit capping it from above and kMaxPropertyListFileBytes as its floor, a
  // list smaller than that floor gets the same budget as one of the floor's size.
  if (!CheckBinaryShape(data, size, budget, why)) return false;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &root);
  // libplist leaves root null when it cannot decode input that passed the shape check.
  if (!root) return Refuse(why, kNotAPropertyList);
  *out = FromNode(root);
  // out holds its own converted values, so the libplist tree is freed here.
  plist_free(root);
  return true;
}

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ParsePropertyList(const Data& bytes, PlistValue* out, std::string* why) {
  // For bytes already in memory, the reader's limit is their own size or the usual file limit,
  // whichever is larger.
  return Parse(bytes.data(), bytes.size(), std::max<uint64_t>(bytes.size(), kMaxPropertyListFileBytes), out, why);
}

bool ReadPropertyListFile(const std::string& path, PlistValue* out, pellix::FileError* error, uint64_t maxBytes) {
  std::string bytes;
  // The file is read with maxBytes as its size cap and links followed; a read failure's error is
  // passed through unchanged.
  if (!pellix::ReadBoundedFile(path, maxBytes, pellix::FileLinks::kFollow, &bytes, error)) return false;
  std::string why;
  if (Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), maxBytes, out, &why)) return true;
  // A parse failure is reported as EINVAL with the parser's reason, both in error and in errno.
  if (error) *error = pellix::FileError{EINVAL, why, "cannot read " + path + ": " + why};
  errno = EINVAL;
  return false;
}

bool WritePropertyListFile(const std::string& path, const PlistValue& value, bool binary, pellix::FileError* error) {
  // What the readers would refuse is not written.
  std::string bytes, why;
  bool encoded = plist_xml::WithinLimits(value, &why);
  if (encoded && !binary) encoded = plist_xml::Write(value, &bytes, &why);
  if (encoded && binary) {
    plist_t root = ToNode(value);
    char* written = nullptr;
    uint32_t length = 0;
    if (root) {
      plist_to_bin(root, &written, &length);
      plist_free(root);
    }
    if (written) bytes.assign(written, length);
    free(written);
    // A null tree from ToNode or no output from plist_to_bin means nothing is written.
    encoded = written != nullptr;
    if (!encoded) why = "it cannot be encoded";
  }
  if (!encoded) {
    if (error) *error = pellix::FileError{EINVAL, why, "cannot write " + path + ": " + why};
    errno = EINVAL;
    return false;
  }
  // Parent folders are created owner-only and their result is not checked; the file itself is
  // written owner-only through ReplaceFile, which reports any failure.
  MakeDirs(DirName(path), 0700);
  return pellix::ReplaceFile(path, bytes, 0600, error);
}

// ---- user defaults ------------------------------------------------------------------------------

UserDefaults& UserDefaults::Standard() {
  // The domain is the main bundle's identifier, else the executable's file name; it is fixed at
  // the first call.
  static UserDefaults* defaults = [] {
    std::string domain = Bundle::Main().BundleIdentifier();
    if (domain.empty()) domain = BaseName(ExecutablePath());
    return new UserDefaults(domain);
  }();
  return *defaults;
}

UserDefaults::UserDefaults(const std::string& domain) : domain_(domain) {}

std::string UserDefaults::Path() const { return ResolveFixedPath("~/Library/Preferences/" + domain_ + ".plist"); }

void UserDefaults::LoadLocked() {
  // Read again whenever the file changed (also by another process) or moved.
  std::string path = Path();
  struct stat st {};
  // The stamp mixes modification time in nanoseconds, size and inode, so an edit, a resize or a
  // replacement by rename all change it. A missing file gives -1.
  int64_t stamp = stat(path.c_str(), &st) == 0
                      ? (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) ^ (st.st_size << 1) ^
                            static_cast<int64_t>(st.st_ino)
                      : -1;
  // Also rereads when Path now resolves to a different file.
  if (loaded_ && path == loadedPath_ && stamp == loadedStamp_) return;
  values_.clear();
  PlistValue root;
  pellix::FileError error;
  if (ReadPropertyListFile(path, &root, &error, kMaxUserDefaultsFileBytes)) {
    // A file whose root is not a dictionary leaves the values empty.
    if (const PlistDictionary* dict = root.AsDictionary()) values_ = *dict;
  } else if (error.code != ENOENT) {
    LogError("Can't read user defaults: %s", error.message.c_str());
  }
  loaded_ = true;
  loadedPath_ = path;
  // A missing file stores -1, so creating the file later causes a reload.
  loadedStamp_ = stamp;
}

void UserDefaults::SaveLocked() {
  PlistValue root;
  // The whole dictionary is written in binary form each time; a write failure is only logged, and
  // the value stays set in memory.
  root.value = std::make_shared<PlistDictionary>(values_);
  std::string path = Path();
  pellix::FileError error;
  if (!WritePropertyListFile(path, root, true, &error)) LogError("Can't write user defaults: %s", error.message.c_str());
}

std::optional<Data> UserDefaults::DataForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A key holding another type answers nullopt, as a missing key does.
  if (const Data* data = it->second.AsData()) return *data;
  return std::nullopt;
}

std::optional<std::string> UserDefaults::StringForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const std::string* text = it->second.AsString()) return *text;
  return std::nullopt;
}

void UserDefaults::SetData(const std::string& key, const Data& data) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  // Loads first, so changes another process wrote since the last read are kept when the whole file
  // is rewritten.
  values_[key] = PlistValue(data);
  SaveLocked();
}

void UserDefaults::SetString(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  values_[key] = PlistValue(text);
  SaveLocked();
}

void UserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadLocked();
  // Nothing is written when the key was absent.
  if (values_.erase(key) > 0) SaveLocked();
}

// ---- bundles ----------------------------------------------------------------------------------

std::string ExecutablePath() {
  char buf[4096];
  // readlink adds no NUL, so one byte is kept free for it; a failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  PlistValue root;
  pellix::FileError error;
  // A folder without Contents/Info.plist, or a path that is not a folder, gives an empty info
  // dictionary and is not logged.
  if (ReadPropertyListFile(path_ + "/Contents/Info.plist", &root, &error)) {
    if (const PlistDictionary* dict = root.AsDictionary()) info_ = *dict;
  } else if (error.code != ENOENT && error.code != ENOTDIR) {
    LogError("Can't read the bundle's information: %s", error.message.c_str());
  }
}

const Bundle& Bundle::Main() {
  static Bundle* bundle = [] {
    std::string exe = foundation::ExecutablePath();
    std::string macos = DirName(exe);
    std::string contents = DirName(macos);
    // For /x/App.app/Contents/MacOS/app the bundle is /x/App.app; any other executable's own
    // folder serves as its bundle.
    if (BaseName(macos) == "MacOS" && BaseName(contents) == "Contents") return new Bundle(DirName(contents));
    return new Bundle(macos);
  }();
  const char* setting = std::getenv("PELLIX_PLATFORM_MAIN_BUNDLE");
  // The main-bundle environment setting is read on every call, so the answer may change between
  // calls; when it is unset or empty, the executable's bundle is used.
  if (!setting || !*setting) return *bundle;
  // Bundles handed out stay valid for the life of the process: one per folder named.
  static std::mutex mu;
  static std::map<std::string, Bundle*>* named = new std::map<std::string, Bundle*>();
  std::lock_guard<std::mutex> lock(mu);
  // One Bundle per distinct setting, created on first use and never freed, so references returned
  // earlier stay valid when the setting changes.
  Bundle*& entry = (*named)[setting];
  if (!entry) entry = new Bundle(setting);
  return *entry;
}

std::shared_ptr<Bundle> Bundle::AtPath(const std::string& path) {
  struct stat st {};
  // Null unless the path exists and is a folder.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  return std::make_shared<Bundle>(path);
}

PlistValue Bundle::ObjectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? PlistValue() : it->second;
}

std::string Bundle::BundleIdentifier() const {
  PlistValue value = ObjectForInfoDictionaryKey("CFBundleIdentifier");
  const std::string* id = value.AsString();
  return id ? *id : std::string();
}

std::string Bundle::ExecutablePath() const {
  PlistValue value = ObjectForInfoDictionaryKey("CFBundleExecutable");
  const std::string* name = value.AsString();
  // Empty when the info dictionary names no executable.
  return name ? path_ + "/Contents/MacOS/" + *name : std::string();
}

std::string Bundle::PathForResource(const std::string& name, const std::string& type) const {
  // A slash in the name or type, or an empty name, answers empty. ("icon", "png") looks for
  // Resources/icon.png and answers it only if it is a regular file.
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) return std::string();
  const std::string path = path_ + "/Contents/Resources/" + name + (type.empty() ? "" : "." + type);
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

int CompareNumeric(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digit runs compare by value: after leading zeros the longer run is larger, and runs of equal
    // length compare digit by digit. So "file9" < "file10", and "a007" equals "a7".
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;  // leading zeros do not count
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      size_t li = ei - si, lj = ej - sj;
      if (li != lj) return li < lj ? -1 : 1;
      int c = a.compare(si, li, b, sj, lj);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // Other characters compare by unsigned byte value.
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one string is a prefix of the other, the longer one is larger.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// ---- log ------------------------------------------------------------------------------------------

namespace {
std::mutex gLogMu;
LogCaptureHook gLogHook;
LogRecordHook gRecordHook;

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDefault: return "default";
    case LogLevel::kError: return "error";
    case LogLevel::kFault: return "fault";
  }
  return "default";
}

// Formats twice, measuring first with a copy of args, since a va_list can be consumed only once. A
// format error or an empty result gives an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  // size + 1 covers the terminating NUL, which is written into the string's own terminator slot.
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}
}  // namespace

namespace {
void Emit(const std::string& subsystem, const std::string& category, LogLevel level, const std::string& text) {
  // The hooks are copied under the lock and called without it, so a hook may log or replace hooks
  // without deadlocking.
  LogCaptureHook hook;
  LogRecordHook recordHook;
  {
    std::lock_guard<std::mutex> lock(gLogMu);
    hook = gLogHook;
    recordHook = gRecordHook;
  }
  // A record hook takes precedence and consumes the message; a capture hook comes next and gets
  // only level and text; only with neither is a line printed.
  if (recordHook) {
    recordHook(LogRecord{subsystem, category, level, text});
    return;
  }
  if (hook) {
    hook(level, text);
    return;
  }
  timespec ts{};
  // Wall-clock time in the local zone, with microseconds taken from tv_nsec.
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string name = BaseName(ExecutablePath());
  // Held while printing, so lines from concurrent threads do not interleave.
  std::lock_guard<std::mutex> lock(gLogMu);
  // Subsystem and category appear only for OSLog messages; LogMessage passes both empty.
  std::string where = subsystem.empty() ? std::string() : " [" + subsystem + ":" + category + "]";
  std::fprintf(stderr, "%s.%06ld %s[%d] <%s>%s %s\n", stamp, ts.tv_nsec / 1000, name.c_str(), getpid(),
               LevelName(level), where.c_str(), text.c_str());
  std::fflush(stderr);
}
}  // namespace

void LogMessage(LogLevel level, const std::string& text) { Emit(std::string(), std::string(), level, text); }

void SetLogRecordHook(LogRecordHook hook) {
  std::lock_guard<std::mutex> lock(gLogMu);
  gRecordHook = std::move(hook);
}

OSLog::OSLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void OSLog::Log(LogLevel level, const std::string& text) const { Emit(subsystem_, category_, level, text); }

void OSLog::Logf(LogLevel level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  Emit(subsystem_, category_, level, text);
}

void NSLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kDefault, text);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kError, text);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogMessage(LogLevel::kInfo, text);
}

void SetLogCaptureHook(LogCaptureHook hook) {
  std::lock_guard<std::mutex> lock(gLogMu);
  gLogHook = std::move(hook);
}

void FatalError(const std::string& message) {
  // Logged as a fault, through any installed hook, before abort ends the process without running
  // exit handlers.
  LogMessage(LogLevel::kFault, "Fatal error: " + message);
  std::abort();
}

// ---- main loop ------------------------------------------------------------------------------------

namespace {
int gWakePipe[2] = {-1, -1};
std::once_flag gWakeOnce;

void OnSignal(int) {
  // Runs as a signal handler, so it only writes one byte to the non-blocking pipe and restores
  // errno; a full pipe drops the byte, but a wake is already pending.
  int saved = errno;
  char byte = 1;
  (void)!write(gWakePipe[1], &byte, 1);
  errno = saved;
}

void SetUpWakePipe() {
  std::call_once(gWakeOnce, [] {
    // Created once per process: non-blocking so neither the handler nor the drain can block, and
    // close-on-exec so child programs do not inherit it.
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) FatalError("Can't create the main loop's pipe");
  });
}
}  // namespace

void RunMainLoop() {
  SetUpWakePipe();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SIGTERM and SIGINT wake the loop instead of ending the process; with SIGPIPE ignored, a write
  // to a closed pipe fails with EPIPE.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    pollfd pfd{gWakePipe[0], POLLIN, 0};
    // Blocks until a byte arrives; a poll interrupted by a signal is retried.
    int n = poll(&pfd, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      char buf[64];
      // Drains every byte written so far, so several wake-ups end only this run; a later
      // RunMainLoop waits for new ones.
      while (read(gWakePipe[0], buf, sizeof buf) > 0) {
      }
      break;
    }
  }
}

void StopMainLoop() {
  SetUpWakePipe();
  // Makes the same write as the signal handler. A stop requested before the loop starts leaves its
  // byte in the pipe, so the loop returns at once.
  OnSignal(0);
}

// Sleeps on the dispatch clock, so with a manual clock installed it waits until a test advances
// time.
void SleepForTimeInterval(double seconds) { dispatch::SleepFor(seconds); }

}  // namespace platform::foundation
