// Files a reader must refuse at once: a FIFO nobody writes to, a folder, a link to a
// device, a huge sparse file; and property lists built to overflow a parser that
// descends by recursion, to stop it on a string with a NUL, or to make it copy one
// object a million times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellix_test {

// The four kinds, each with the reason the bounded reader gives for it. The sparse
// file is 2 GiB: its reason names the reader's limit and that size.
struct HostileFile {
  const char* what;
  std::function<void(const std::string& path)> make;
  const char* reason;  // null for the sparse file
  std::string Reason(const std::string& limit) const {
    return reason ? reason : "it is larger than " + limit + " (2147483648 bytes)";
  }
};

inline void MakeOrThrow(bool made, const std::string& path) {
  if (!made) throw std::runtime_error("cannot make " + path);
}

inline std::vector<HostileFile> HostileFiles() {
  return {
      {"a FIFO nobody writes to", [](const std::string& p) { MakeOrThrow(mkfifo(p.c_str(), 0600) == 0, p); },
       "it is a FIFO, not a regular file"},
      {"a folder", [](const std::string& p) { MakeOrThrow(mkdir(p.c_str(), 0700) == 0, p); },
       "it is a directory, not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { MakeOrThrow(symlink("/dev/zero", p.c_str()) == 0, p); },
       "it is a character device, not a regular file"},
      {"a sparse file of 2 GiB",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         MakeOrThrow(fd >= 0 && ftruncate(fd, int64_t(2) << 30) == 0 && close(fd) == 0, p);
       },
       nullptr},
  };
}

// A binary property list ("bplist00") of count objects with 3-byte offsets and
// references; arrayOf(i, refs) tells whether object i is an array (filling its
// references) or the value true. The top object is object 0.
inline std::string BinaryPropertyList(size_t count, const std::function<bool(size_t, std::vector<uint32_t>&)>& arrayOf) {
  auto put = [](std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  };
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> refs;
  for (size_t i = 0; i < count; ++i) {
    offsets.push_back(out.size());
    refs.clear();
    if (!arrayOf(i, refs)) {
      out += '\x09';
      continue;
    }
    if (refs.size() < 15) {
      out += static_cast<char>(0xA0 | refs.size());
    } else {
      out += '\xAF';
      out += '\x13';
      put(out, refs.size(), 8);
    }
    for (uint32_t ref : refs) put(out, ref, 3);
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) put(out, offset, 3);
  out.append(6, '\0');
  out += '\x03';  // offset size
  out += '\x03';  // reference size
  put(out, count, 8);
  put(out, 0, 8);  // the top object
  put(out, table, 8);
  return out;
}

// levels - 1 arrays, each holding the next, around the value true: a list of that depth.
inline std::string NestedBinaryList(size_t levels) {
  return BinaryPropertyList(levels, [levels](size_t i, std::vector<uint32_t>& refs) {
    if (i + 1 == levels) return false;
    refs.push_back(static_cast<uint32_t>(i + 1));
    return true;
  });
}

// The XML list that hid its nesting from the check behind a document type with a "["
// in a quoted literal and a "]>" in a comment at the end: levels arrays, never closed.
inline std::string XmlListBehindQuotedBracket(size_t levels) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"[\" \"x\"><plist>";
  text.reserve(text.size() + levels * 7 + 32);
  for (size_t i = 0; i < levels; ++i) text += "<array>";
  return text + "</plist><!-- ]> -->";
}

// A binary object's marker: its type, and its length in the low four bits or, from 15
// on, as a 4-byte integer object after it.
inline std::string BinaryMarker(uint8_t type, uint64_t length) {
  std::string out(1, static_cast<char>(type << 4 | (length < 15 ? length : 0xF)));
  if (length < 15) return out;
  out += '\x12';
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out;
}

// A binary property list of objects already encoded (references of refSize bytes),
// with 4-byte offsets; the top object is object 0.
inline std::string BinaryObjects(const std::vector<std::string>& objects, int refSize) {
  auto put = [](std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  };
  size_t size = 8 + 32;
  for (const std::string& object : objects) size += object.size() + 4;
  std::string out = "bplist00";
  out.reserve(size);
  std::vector<uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) put(out, offset, 4);
  out.append(6, '\0');
  out += '\x04';  // offset size
  out += static_cast<char>(refSize);
  put(out, objects.size(), 8);
  put(out, 0, 8);  // the top object
  put(out, table, 8);
  return out;
}

// An array holding one UTF-16 string (units in the order written, big-endian).
inline std::string BinaryListOfUtf16String(const std::u16string& text) {
  std::string string = BinaryMarker(0x6, text.size());
  for (char16_t unit : text) {
    string += static_cast<char>(unit >> 8);
    string += static_cast<char>(unit & 0xFF);
  }
  return BinaryObjects({BinaryMarker(0xA, 1) + '\x01', string}, 1);
}

// An array referring references times to one data object of dataBytes bytes.
inline std::string BinaryListSharingData(uint64_t references, uint64_t dataBytes) {
  std::string array = BinaryMarker(0xA, references);
  array.append(references, '\x01');
  std::string data = BinaryMarker(0x4, dataBytes);
  data.append(dataBytes, 'd');
  return BinaryObjects({array, data}, 1);
}

inline std::string NestedXmlList(size_t levels, bool closed = true) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  text.reserve(levels * 15 + 64);
  for (size_t i = 1; i < levels; ++i) text += "<array>";
  text += "<true/>";
  if (closed)
    for (size_t i = 1; i < levels; ++i) text += "</array>";
  return text + "</plist>";
}

}  // namespace pellix_test
