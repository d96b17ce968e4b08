// Helpers for tests that check parcel bytes: a builder of expected wire images in the host
// platform's encoding, and conversions between parcels and plain bytes.
//
// Host encoding (little-endian, 4-byte aligned): int32 as 4 bytes; a string as int32 byte length,
// the bytes, one zero byte, zero padding to 4; an int32 array as int32 count then the elements.
// A record is an int32 size prefix counting itself, then its fields.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

// An expected parcel image, built value by value.
class Image {
 public:
  Image() = default;

  Image& i32(int32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof(bytes));
    bytes_.insert(bytes_.end(), bytes, bytes + 4);
    return *this;
  }
  Image& i32s(std::initializer_list<int32_t> values) {
    for (int32_t value : values) i32(value);
    return *this;
  }
  // A string in the platform's encoding: length, bytes, terminator, padding.
  Image& str(const std::string& text) {
    i32(static_cast<int32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  // An int32 array: count, then the elements.
  Image& array(const std::vector<int32_t>& values) {
    i32(static_cast<int32_t>(values.size()));
    for (int32_t value : values) i32(value);
    return *this;
  }
  Image& append(const Image& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  // A framed record: the size prefix (4 plus the body's length), then the body.
  Image& record(const Image& body) {
    i32(static_cast<int32_t>(body.size() + 4));
    return append(body);
  }
  // A record field of another record: the non-null marker 1, then the framed record.
  Image& nested(const Image& body) { return i32(1).record(body); }

  // Overwrites the int32 at byte offset `offset`.
  Image& patch(size_t offset, int32_t value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(value));
    return *this;
  }
  int32_t wordAt(size_t offset) const {
    int32_t value = 0;
    std::memcpy(&value, bytes_.data() + offset, sizeof(value));
    return value;
  }

  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Shorthand for a framed record image.
inline Image record(const Image& body) { return Image().record(body); }

// The whole data of a parcel that holds no objects.
inline std::vector<uint8_t> dataOf(const AParcel* parcel) {
  std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
  EXPECT_EQ(STATUS_OK, AParcel_marshal(parcel, bytes.data(), 0, bytes.size()));
  return bytes;
}

inline Image imageOf(const AParcel* parcel) {
  Image image;
  const std::vector<uint8_t> bytes = dataOf(parcel);
  for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    image.i32(value);
  }
  return image;
}

// A parcel holding exactly `image`, position 0.
inline ndk::ScopedAParcel parcelOf(const Image& image) {
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(STATUS_OK, AParcel_unmarshal(parcel.get(), image.bytes().data(), image.size()));
  return parcel;
}

// Readable form of an image for failure messages: its int32 words.
inline std::string words(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    text += std::to_string(value) + " ";
  }
  if (bytes.size() % 4 != 0) text += "(+" + std::to_string(bytes.size() % 4) + " bytes)";
  return text;
}

// A new anonymous memory file, so that every descriptor names a file of its own.
inline ndk::ScopedFileDescriptor makeMemfd() {
  const int fd = memfd_create("wire_image_test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0) << "memfd_create failed";
  return ndk::ScopedFileDescriptor(fd);
}

// True when both descriptors are open and name the same file.
inline bool sameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  if (fstat(a, &first) != 0 || fstat(b, &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace wire
