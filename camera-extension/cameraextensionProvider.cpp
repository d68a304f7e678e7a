/*
 * Builds a virtual camera extension in which a provider owns one device, and the device owns a
 * source stream that clients read and a sink stream that clients write into. While a client reads
 * the source, a timer on a serial queue makes 30 frames a second: a black picture with the stored
 * offline image drawn on it. Once a sink client starts, frames taken from the sink are forwarded
 * to the source instead, either passed through or scaled to the active size. Custom text
 * properties carry resolutions, pixel format, client count and the offline image; writes to them
 * are checked, and every change is announced with the full set of custom states. Construction
 * order matters: the device builds and adds both streams, and the streams reach back to it through
 * the extension device's source.
 */
#include "cameraextensionProvider.h"

#include <pthread.h>

#include <cmath>
#include <functional>
#include <typeinfo>

namespace oculet_extension {

using camera::PropertyState;
using camera::PropertyStates;
using camera::StreamFormat;

// Shown, comma-joined, as the supported pixel formats while no client streams; it is only text,
// since MakeStreamFormat builds every format as 32-bit BGRA.
const std::vector<std::string> kSupportedPixelFormats = {"BGRA", "NV12"};

const char* const kDeviceName = "Pellix Camera";
const char* const kSourceStreamName = "NordquillVirtualCamera.Video";
const char* const kSinkStreamName = "NordquillVirtualCamera.Video.Sink";
const char* const kManufacturer = "Nordquill Ltd.";
const char* const kDeviceModel = "Pellix Camera 1.0";
constexpr int64_t kTransportTypeVirtual = 0x76697274;  // 'virt'
constexpr const char* kOfflineImageKey = "offline_image";

// Each name is a function-local static, built once on first use, and the same object is returned
// on every later call, so comparisons in the property handlers match the set announced in
// AvailableProperties.
const camera::PropertyName& PropertyOfflineImage() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("ofim"));
  return name;
}
const camera::PropertyName& PropertyPixelFormat() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("frmt"));
  return name;
}
const camera::PropertyName& PropertyResolutions() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("resl"));
  return name;
}
const camera::PropertyName& PropertySupportedPixelFormats() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("sfmt"));
  return name;
}
const camera::PropertyName& PropertySupportedResolutions() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("sres"));
  return name;
}
const camera::PropertyName& PropertyClientCount() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("clnt"));
  return name;
}
const camera::PropertyName& PropertyVersion() {
  static const auto name = camera::CustomPropertyName(camera::FourCC("vers"));
  return name;
}

namespace {

// One frame at 30 per second, that is 1/30 s; used as both the minimum and maximum frame duration
// and as the reported frame duration.
const media::Time kFrameDuration = media::Time::Make(1, 30);

// For example, {1280, 720} gives "1280x720"; the supported and current resolution texts are built
// from pieces like this.
std::string ResolutionText(const Resolution& r) { return std::to_string(r.width) + "x" + std::to_string(r.height); }

// A stream format of pixel format 'BGRA' at 30 frames a second; false when no format
// description can be made for the size.
bool MakeStreamFormat(int32_t width, int32_t height, StreamFormat* out) {
  media::FormatDescriptionRef description;
  // A size for which no description can be created is skipped by init and refused by
  // setResolutionsText.
  if (media::VideoFormatDescription::Create(video::kPixelFormat32BGRA, width, height, &description) != media::kNoErr)
    return false;
  out->formatDescription = description;
  out->minFrameDuration = kFrameDuration;
  out->maxFrameDuration = kFrameDuration;
  // Cleared so that a StreamFormat reused by the caller keeps no durations from before.
  out->validFrameDurations.clear();
  return true;
}

// A decimal signed 32-bit number: an optional sign, then digits only.
bool ParseInt32(const std::string& text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  // A lone "+" or "-" or an empty text fails at the next check, and leading spaces fail in the
  // digit loop.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    // The cap of 2^31 keeps the int64 from overflowing on long digit strings and still lets
    // "-2147483648" through; "2147483648" passes this loop but stays positive and is refused
    // below.
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  // For example, "-2147483648" becomes INT32_MIN and is accepted, while "+2147483648" exceeds
  // INT32_MAX and returns false with *out untouched.
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Always returns at least one piece: "" gives {""}, "a,,b" gives {"a","","b"}, and a trailing
// separator gives a trailing empty piece, which setResolutionsText then refuses as not width x
// height.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}

}  // namespace

// Written as !(ns > -1.0) so that NaN fails as well; values in (-1, 0) clamp to 0 and the upper
// bound is 2^64. For example, 1.5 s gives 1500000000.
bool HostTimeInNanoseconds(const media::Time& time, uint64_t* nanoseconds) {
  double seconds = time.Seconds();
  if (!std::isfinite(seconds)) return false;
  double ns = seconds * 1e9;
  if (!(ns > -1.0) || !(ns < 18446744073709551616.0)) return false;
  *nanoseconds = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  return true;
}

// ---- offline image ----------------------------------------------------------------------------------

UserDefaultsImageStore::UserDefaultsImageStore(foundation::UserDefaults& defaults, std::string key)
    : UserDefaultsImageStore(defaults, std::move(key), nullptr) {}

// When save is set it replaces persist in the save loop, so nothing is written to the defaults by
// this store.
UserDefaultsImageStore::UserDefaultsImageStore(foundation::UserDefaults& defaults, std::string key, SaveStep save)
    : key_(std::move(key)), defaults_(defaults), save_(std::move(save)) {}

// ending_ is set under the lock, so the saver sees it on its next wake; the saver returns only
// once the latest generation is saved, so the join waits for the last image set to be written or
// removed.
UserDefaultsImageStore::~UserDefaultsImageStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  if (saver_.joinable()) saver_.join();
}

// generation_ rises on every set, a null image included; the saver thread is started lazily on the
// first set, under the lock, so at most one is created.
void UserDefaultsImageStore::setCachedImage(ImageRef image) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cachedImage_ = std::move(image);
    ++generation_;
    if (!saver_.joinable()) saver_ = std::thread([this] { saveLoop(); });
  }
  changed_.notify_all();
}

// Captures the generation current at the call and returns once that one or a later one has been
// saved.
void UserDefaultsImageStore::waitUntilSaved() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t wanted = generation_;
  changed_.wait(lock, [&] { return savedGeneration_ >= wanted; });
}

// Only the newest image is saved: if generations 2, 3 and 4 are set while generation 1 is being
// saved, the next pass saves 4 and skips the others. The lock is released during the save so
// setters never wait on encoding or writes.
void UserDefaultsImageStore::saveLoop() {
  pthread_setname_np(pthread_self(), "offline-image");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || savedGeneration_ != generation_; });
    // Ending with nothing left to save: what was answered is on disk.
    if (savedGeneration_ == generation_) return;
    const ImageRef image = cachedImage_;
    const uint64_t generation = generation_;
    lock.unlock();
    if (save_) {
      save_(image);
    } else {
      persist(image, generation);
    }
    lock.lock();
    // Records the generation that was taken, not the current one, so a set made during the save
    // leaves the two unequal and the loop runs again.
    savedGeneration_ = generation;
    changed_.notify_all();
  }
}

// The image is encoded outside the lock; a null image or a failed encoding removes the key instead
// of writing it.
void UserDefaultsImageStore::persist(const ImageRef& image, uint64_t generation) {
  auto superseded = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return generation != generation_;  // a newer image is set and will be saved after this one
  };
  std::vector<uint8_t> png;
  const bool encoded = image && imaging::EncodePNG(*image, &png);
  // Checked after the slow encoding and before writing, so a stale image is not written only to be
  // overwritten by the next pass; the loop still marks this generation saved.
  if (superseded()) return;
  if (encoded) {
    defaults_.SetData(key_, png);
  } else {
    defaults_.RemoveObject(key_);
  }
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the image even if
// a new one is set meanwhile.
ImageRef UserDefaultsImageStore::cachedImage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cachedImage_;
}

// Reads the defaults only while nothing has been set here. A generation above 0 with a null
// cachedImage_ means the image was removed, and null is returned even while the defaults still
// hold the old data.
ImageRef UserDefaultsImageStore::offlineImage() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once an image was set here, the defaults hold it (or are being brought up to it).
    if (cachedImage_ || generation_ > 0) return cachedImage_;
  }
  auto data = defaults_.DataForKey(key_);
  if (!data || data->empty()) return nullptr;
  // Decoded outside the lock, so the slow decode does not block setters.
  auto image = std::make_shared<imaging::BitmapImage>();
  if (imaging::DecodeImage(data->data(), data->size(), kMaxOfflineImageDimension, image.get()) !=
      imaging::DecodeResult::kOk)
    return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // Re-checked after decoding: an image set by a concurrent setter wins over the one just read
  // from the defaults.
  if (!cachedImage_ && generation_ == 0) cachedImage_ = image;
  return cachedImage_;
}

// Returns null with tooLarge false for text that decodes to nothing or to no image, which the
// caller treats as removing the image.
ImageRef decodeImageDataURL(const std::string& text, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  // The prefix "data:image/<type>;base64," at the start of the text, if there is one.
  std::string_view payload = text;
  static const std::string_view kScheme = "data:image/";
  static const std::string_view kEncoding = ";base64,";
  // For "data:image/png;base64,AAAA" the payload becomes "AAAA". With an empty type, as in
  // "data:image/;base64,", the semicolon sits right at the end of the scheme, nothing is stripped,
  // and the whole text goes to the decoder.
  if (payload.substr(0, kScheme.size()) == kScheme) {
    size_t semicolon = payload.find(';', kScheme.size());
    if (semicolon != std::string_view::npos && semicolon > kScheme.size() &&
        payload.substr(semicolon, kEncoding.size()) == kEncoding)
      payload = payload.substr(semicolon + kEncoding.size());
  }
  std::vector<uint8_t> bytes;
  if (!imaging::Base64DecodeIgnoringUnknownCharacters(payload, &bytes) || bytes.empty()) return nullptr;
  // The byte limit is checked before decoding, so an oversized file is never handed to the image
  // decoder.
  if (bytes.size() > kMaxOfflineImageBytes) {
    if (tooLarge) *tooLarge = true;
    return nullptr;
  }
  auto image = std::make_shared<imaging::BitmapImage>();
  switch (imaging::DecodeImage(bytes.data(), bytes.size(), kMaxOfflineImageDimension, image.get())) {
    case imaging::DecodeResult::kOk: return image;
    case imaging::DecodeResult::kTooLarge:
      if (tooLarge) *tooLarge = true;
      return nullptr;
    case imaging::DecodeResult::kNotAnImage: return nullptr;
  }
  // Reached only for a decode result that the switch does not list.
  return nullptr;
}

// ---- source stream -----------------------------------------------------------------------------------

cameraStreamSource::cameraStreamSource(std::vector<StreamFormat> formats, std::shared_ptr<camera::ExtensionDevice> device)
    : device_(std::move(device)),
      imageStore_(foundation::UserDefaults::Standard(), kOfflineImageKey),
      defaultFormats_(std::move(formats)) {}

// The stream needs a raw pointer to this object, so the object is made by make_shared first and
// the stream is attached afterwards.
std::shared_ptr<cameraStreamSource> cameraStreamSource::Create(const std::string& name, const foundation::Uuid& streamID,
                                                               std::vector<StreamFormat> formats,
                                                               std::shared_ptr<camera::ExtensionDevice> device) {
  auto self = std::make_shared<cameraStreamSource>(std::move(formats), std::move(device));
  self->stream_ = camera::ExtensionStream::Create(name, streamID, camera::StreamDirection::kSource,
                                                  camera::StreamClockType::kHostTime, self.get());
  std::weak_ptr<cameraStreamSource> weak = self;
  // The weak pointer lets a callback that arrives after destruction do nothing; every change of
  // clients pushes all custom states, because client count and both supported lists depend on it.
  self->streamingClientsObservation_ = self->stream_->ObserveStreamingClients([weak](const auto&) {
    if (auto strong = weak.lock()) strong->notifyCustomPropertiesChanged();
  });
  return self;
}

cameraStreamSource::~cameraStreamSource() {
  // Stops client-change callbacks before the object's members go away.
  if (streamingClientsObservation_) streamingClientsObservation_->Invalidate();
}

camera::PropertySet cameraStreamSource::AvailableProperties() {
  return {camera::kStreamPropertyActiveFormatIndex,
          camera::kStreamPropertyFrameDuration,
          PropertySupportedResolutions(),
          PropertySupportedPixelFormats(),
          PropertyResolutions(),
          PropertyPixelFormat(),
          PropertyClientCount(),
          PropertyOfflineImage()};
}

uint32_t cameraStreamSource::streamingClientCount() const {
  // 0 before Create has attached the stream.
  return stream_ ? static_cast<uint32_t>(stream_->StreamingClients().size()) : 0;
}

// Custom formats are used only when both the written text and the parsed list are non-empty. The
// flag records which list was handed out, so later index lookups use the list the platform indexed
// into.
std::vector<StreamFormat> cameraStreamSource::currentFormats() {
  std::lock_guard<std::mutex> lock(stateMu_);
  if (!customResolutionsProp_.empty() && !customFormats_.empty()) {
    customFormatsQueried_ = true;
    return customFormats_;
  }
  customFormatsQueried_ = false;
  return defaultFormats_;
}

Resolution cameraStreamSource::ResolutionOf(const StreamFormat& format) {
  // formatDescription must be non-null; every format here comes from MakeStreamFormat.
  media::Dimensions d = format.formatDescription->GetDimensions();
  return {d.width, d.height};
}

Resolution cameraStreamSource::activeFormatResolution() {
  std::lock_guard<std::mutex> lock(stateMu_);
  const auto& list = customFormatsQueried_ ? customFormats_ : defaultFormats_;
  // An empty list falls back to the first built-in source size, and an out-of-range index falls
  // back to entry 0.
  if (list.empty()) return kSourceResolutions[0];
  int64_t index = activeFormatIndex_.load();
  if (index < 0 || index >= static_cast<int64_t>(list.size())) index = 0;
  return ResolutionOf(list[static_cast<size_t>(index)]);
}

std::string cameraStreamSource::currentResolutionsText() {
  std::lock_guard<std::mutex> lock(stateMu_);
  // The custom text is returned exactly as written; otherwise the active format's size, such as
  // "1280x720", or "" for an empty list.
  if (!customResolutionsProp_.empty()) return customResolutionsProp_;
  const auto& list = customFormatsQueried_ ? customFormats_ : defaultFormats_;
  if (list.empty()) return std::string();
  int64_t index = activeFormatIndex_.load();
  if (index < 0 || index >= static_cast<int64_t>(list.size())) index = 0;
  return ResolutionText(ResolutionOf(list[static_cast<size_t>(index)]));
}

std::string cameraStreamSource::supportedResolutionsText() {
  // While a client streams, only the present choice is offered: the custom text, or the size of
  // the active default format (indexed in defaultFormats_ here).
  if (streamingClientCount() > 0) {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (!customResolutionsProp_.empty()) return customResolutionsProp_;
    if (defaultFormats_.empty()) return std::string();
    int64_t index = activeFormatIndex_.load();
    if (index < 0 || index >= static_cast<int64_t>(defaultFormats_.size())) index = 0;
    return ResolutionText(ResolutionOf(defaultFormats_[static_cast<size_t>(index)]));
  }
  std::string text;
  // For two built-in sizes 640x480 and 1280x720 this yields "640x480,1280x720".
  for (const auto& r : kSourceResolutions) text += (text.empty() ? "" : ",") + ResolutionText(r);
  return text;
}

std::string cameraStreamSource::supportedPixelFormatsText() {
  // While streaming, the written pixel format text is returned, possibly empty, instead of the
  // full list.
  if (streamingClientCount() > 0) {
    std::lock_guard<std::mutex> lock(stateMu_);
    return customPixelFormatProp_;
  }
  std::string text;
  for (const auto& f : kSupportedPixelFormats) text += (text.empty() ? "" : ",") + f;
  return text;
}

// Properties not named in the branches are left out of *out, and the call returns true for any
// request.
bool cameraStreamSource::StreamProperties(const camera::PropertySet& properties, PropertyStates* out, std::string*) {
  for (const auto& p : properties) {
    if (p == camera::kStreamPropertyActiveFormatIndex) {
      (*out)[p] = PropertyState(int64_t{0});
    } else if (p == camera::kStreamPropertyFrameDuration) {
      (*out)[p] = PropertyState(kFrameDuration);
    } else if (p == PropertySupportedResolutions()) {
      (*out)[p] = PropertyState(supportedResolutionsText());
    } else if (p == PropertySupportedPixelFormats()) {
      (*out)[p] = PropertyState(supportedPixelFormatsText());
    } else if (p == PropertyResolutions()) {
      (*out)[p] = PropertyState(currentResolutionsText());
    } else if (p == PropertyPixelFormat()) {
      // Locked only for this member read: the helpers called in the other branches take stateMu_
      // themselves, and std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(stateMu_);
      (*out)[p] = PropertyState(customPixelFormatProp_);
    } else if (p == PropertyClientCount()) {
      (*out)[p] = PropertyState(std::to_string(streamingClientCount()));
    } else if (p == PropertyOfflineImage()) {
      std::lock_guard<std::mutex> lock(stateMu_);
      (*out)[p] = PropertyState(offlineImageBase64_);
    }
  }
  return true;
}

// A write the stream refuses (any of the custom properties it carries) is answered with
// failure, which the platform hands the writer as an error status; what it refused stays
// as it was. The properties of one write are still handled each on its own.
bool cameraStreamSource::SetStreamProperties(const PropertyStates& properties, std::string* error) {
  // The index is stored even when it is out of range and is only logged; negative values are not
  // logged. Readers clamp a bad index to 0.
  auto index = properties.find(camera::kStreamPropertyActiveFormatIndex);
  if (index != properties.end() && index->second.AsInteger()) {
    int64_t value = *index->second.AsInteger();
    activeFormatIndex_ = value;
    size_t count;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      // Counts the same list that currentFormats last handed out.
      count = (customFormatsQueried_ ? customFormats_ : defaultFormats_).size();
    }
    if (value >= static_cast<int64_t>(count)) foundation::LogError("Invalid index");
  }
  std::string refusal;
  bool accepted = true;
  auto resolutions = properties.find(PropertyResolutions());
  // Each setter runs before the && test, so later properties are still handled after an earlier
  // refusal; refusal then holds the text of the last one refused.
  if (resolutions != properties.end()) accepted = setResolutionsText(resolutions->second, refusal) && accepted;
  auto pixelFormat = properties.find(PropertyPixelFormat());
  if (pixelFormat != properties.end()) accepted = setPixelFormatText(pixelFormat->second, refusal) && accepted;
  auto offlineImage = properties.find(PropertyOfflineImage());
  if (offlineImage != properties.end()) accepted = setOfflineImageText(offlineImage->second, refusal) && accepted;
  if (!accepted && error) *error = refusal;
  return accepted;
}

namespace {

// Logs why a value was refused and keeps the text for the answer to the write.
bool Refuse(std::string& refusal, const std::string& text) {
  // Always returns false, so callers can return its result directly.
  foundation::LogMessage(foundation::LogLevel::kError, text);
  refusal = text;
  return false;
}

std::string Bytes(size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// A text of entries "width x height": its entries become the custom formats in place of
// those of the text before (so writing the same text again and again changes nothing), or
// (when one is not a size the extension takes, or there are more than the list holds)
// the text is refused and the list stays. The empty text has no entries: it takes the
// default formats back.
bool cameraStreamSource::setResolutionsText(const PropertyState& state, std::string& refusal) {
  // Refused while any client streams, so the format list cannot change under a running stream.
  if (streamingClientCount() > 0)
    return Refuse(refusal,
                  "Can't set custom resolutions if active client still presents. Please, close the active client!");
  const std::string* text = state.AsString();
  if (!text) {
    // Notifies before refusing, so watchers are sent the stored states again in place of the value
    // that was not a text.
    notifyCustomPropertiesChanged();
    return Refuse(refusal, "Custom resolutions refused: the value is not a text");
  }
  // The size limit is checked before splitting, which bounds the parsing work.
  if (text->size() > kMaxResolutionsTextSize)
    return Refuse(refusal, "Custom resolutions refused: the text of " + Bytes(text->size()) +
                               " is above the limit of " + Bytes(kMaxResolutionsTextSize));
  std::vector<StreamFormat> accepted;
  if (!text->empty()) {
    // "1280x720,640x480" gives two formats. "1280x720x3" splits into three parts, only the first
    // two are read, and it is taken as 1280x720. " 640x480" is refused because ParseInt32 allows
    // no spaces, and "0x10" fails the range check. Log texts are cut to 64 characters.
    for (const std::string& piece : Split(*text, ',')) {
      std::vector<std::string> parts = Split(piece, 'x');
      int32_t width = 0, height = 0;
      StreamFormat format;
      if (parts.size() < 2 || !ParseInt32(parts[0], &width) || !ParseInt32(parts[1], &height))
        return Refuse(refusal, "Custom resolutions refused: '" + piece.substr(0, 64) + "' is not width x height");
      if (width < 1 || height < 1 || width > kMaxResolutionDimension || height > kMaxResolutionDimension ||
          !MakeStreamFormat(width, height, &format))
        return Refuse(refusal, "Custom resolutions refused: in '" + piece.substr(0, 64) +
                                   "' width and height must lie in 1.." + std::to_string(kMaxResolutionDimension));
      accepted.push_back(format);
    }
  }
  // Counted after parsing, so the first bad entry is reported before an overlong list is.
  if (accepted.size() > kMaxCustomFormats)
    return Refuse(refusal, "Custom resolutions refused: " + std::to_string(accepted.size()) +
                               " formats do not fit in the list of custom formats (" +
                               std::to_string(kMaxCustomFormats) + " formats)");
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // The text is kept verbatim next to the parsed list; an empty text leaves an empty list, and
    // currentFormats then falls back to the defaults.
    customResolutionsProp_ = *text;
    customFormats_ = std::move(accepted);
  }
  notifyCustomPropertiesChanged();
  return true;
}

// Any text within the size limit is stored; it is not matched against kSupportedPixelFormats and
// does not change the formats built.
bool cameraStreamSource::setPixelFormatText(const PropertyState& state, std::string& refusal) {
  if (streamingClientCount() > 0)
    return Refuse(refusal, "Pixel format refused: a client streams from the camera");
  const std::string* text = state.AsString();
  if (!text) return Refuse(refusal, "Pixel format refused: the value is not a text");
  if (text->size() > kMaxPixelFormatTextSize)
    return Refuse(refusal, "Pixel format refused: the text of " + Bytes(text->size()) + " is above the limit of " +
                               Bytes(kMaxPixelFormatTextSize));
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    customPixelFormatProp_ = *text;
  }
  notifyCustomPropertiesChanged();
  return true;
}

// The image is decoded here, while the writer waits for the answer: an image above the
// limits is refused then. A text that is no image is not refused: it removes the image.
// The answer does not wait for the image to be saved: the store saves it afterwards.
bool cameraStreamSource::setOfflineImageText(const PropertyState& state, std::string& refusal) {
  // Unlike the other setters, this one is allowed while clients stream.
  const std::string* text = state.AsString();
  if (!text) return Refuse(refusal, "Offline image refused: the value is not a text");
  if (text->size() > kMaxOfflineImageTextSize)
    return Refuse(refusal, "Offline image refused: its text of " + Bytes(text->size()) + " is above the limit of " +
                               Bytes(kMaxOfflineImageTextSize));
  bool tooLarge = false;
  ImageRef image = decodeImageDataURL(*text, &tooLarge);
  if (tooLarge)
    return Refuse(refusal, "Offline image refused: it is larger than " + std::to_string(kMaxOfflineImageDimension) +
                               "x" + std::to_string(kMaxOfflineImageDimension) + " pixels or " +
                               Bytes(kMaxOfflineImageBytes));
  // Kept as it came when the platform shares it: a large text is not copied again.
  const auto* shared = std::get_if<PropertyState::SharedText>(&state.value);
  // The stored text is what was written, even when it decoded to no image.
  PropertyState::SharedText stored = shared && *shared ? *shared : std::make_shared<const std::string>(*text);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    offlineImageBase64_ = std::move(stored);
  }
  // Called after stateMu_ is released; a null image clears the cached image and makes the saver
  // remove the key.
  imageStore_.setCachedImage(image);
  return true;
}

// The helpers that lock stateMu_ are called before it is taken here, since std::mutex is not
// recursive.
PropertyStates cameraStreamSource::customPropertyStates() {
  PropertyStates states;
  states[PropertyClientCount()] = PropertyState(std::to_string(streamingClientCount()));
  states[PropertySupportedResolutions()] = PropertyState(supportedResolutionsText());
  states[PropertySupportedPixelFormats()] = PropertyState(supportedPixelFormatsText());
  states[PropertyResolutions()] = PropertyState(currentResolutionsText());
  std::lock_guard<std::mutex> lock(stateMu_);
  states[PropertyPixelFormat()] = PropertyState(customPixelFormatProp_);
  states[PropertyOfflineImage()] = PropertyState(offlineImageBase64_);
  return states;
}

void cameraStreamSource::notifyCustomPropertiesChanged() {
  // Nothing is sent before Create has attached the stream.
  if (!stream_) return;
  stream_->NotifyPropertiesChanged(customPropertyStates());
}

// Runs step on the device's source; any other source type is passed to FatalError with the type
// name.
bool cameraStreamSource::withDeviceSource(const std::function<void(cameraDeviceSource&)>& step) {
  camera::DeviceSource* source = device_ ? device_->Source() : nullptr;
  auto* deviceSource = dynamic_cast<cameraDeviceSource*>(source);
  if (!deviceSource)
    foundation::FatalError(std::string("Unexpected source type ") + (source ? typeid(*source).name() : "(none)"));
  step(*deviceSource);
  return true;
}

// Each start raises the device's streaming count; see endSourceStreaming for how stops are
// matched.
bool cameraStreamSource::StartStream(std::string*) {
  return withDeviceSource([](cameraDeviceSource& d) { d.beginSourceStreaming(); });
}

bool cameraStreamSource::StopStream(std::string*) {
  return withDeviceSource([](cameraDeviceSource& d) { d.endSourceStreaming(); });
}

// ---- sink stream -------------------------------------------------------------------------------------

cameraStreamSink::cameraStreamSink(const std::string& name, const foundation::Uuid& streamID,
                                   std::vector<StreamFormat> formats, std::shared_ptr<camera::ExtensionDevice> device)
    : device_(std::move(device)), streamFormats_(std::move(formats)) {
  // The stream holds this raw pointer, so it must not outlive this object.
  stream_ = camera::ExtensionStream::Create(name, streamID, camera::StreamDirection::kSink,
                                            camera::StreamClockType::kHostTime, this);
}

camera::PropertySet cameraStreamSink::AvailableProperties() {
  return {camera::kStreamPropertyActiveFormatIndex, camera::kStreamPropertyFrameDuration,
          camera::kStreamPropertySinkBufferQueueSize, camera::kStreamPropertySinkBuffersRequiredForStartup,
          camera::kStreamPropertySinkBufferUnderrunCount, camera::kStreamPropertySinkEndOfData};
}

// Buffer queue size and startup buffer count are both answered as 1; the underrun count and
// end-of-data properties are advertised but not filled in here.
bool cameraStreamSink::StreamProperties(const camera::PropertySet& properties, PropertyStates* out, std::string*) {
  for (const auto& p : properties) {
    if (p == camera::kStreamPropertyActiveFormatIndex) {
      (*out)[p] = PropertyState(int64_t{0});
    } else if (p == camera::kStreamPropertyFrameDuration) {
      (*out)[p] = PropertyState(kFrameDuration);
    } else if (p == camera::kStreamPropertySinkBufferQueueSize) {
      (*out)[p] = PropertyState(int64_t{1});
    } else if (p == camera::kStreamPropertySinkBuffersRequiredForStartup) {
      (*out)[p] = PropertyState(int64_t{1});
    }
  }
  return true;
}

bool cameraStreamSink::SetStreamProperties(const PropertyStates& properties, std::string*) {
  auto index = properties.find(camera::kStreamPropertyActiveFormatIndex);
  if (index != properties.end() && index->second.AsInteger()) {
    int64_t value = *index->second.AsInteger();
    activeFormatIndex_ = value;
    if (value >= static_cast<int64_t>(streamFormats_.size())) foundation::LogError("Invalid index");
  }
  return true;
}

// Every client is accepted; the last one authorized is the one that StartStream uses.
bool cameraStreamSink::AuthorizedToStartStream(const camera::ClientRef& client) {
  std::lock_guard<std::mutex> lock(clientMu_);
  client_ = client;
  return true;
}

bool cameraStreamSink::withDeviceSource(const std::function<void(cameraDeviceSource&)>& step) {
  camera::DeviceSource* source = device_ ? device_->Source() : nullptr;
  auto* deviceSource = dynamic_cast<cameraDeviceSource*>(source);
  if (!deviceSource)
    foundation::FatalError(std::string("Unexpected source type ") + (source ? typeid(*source).name() : "(none)"));
  step(*deviceSource);
  return true;
}

bool cameraStreamSink::StartStream(std::string*) {
  camera::ClientRef client;
  {
    std::lock_guard<std::mutex> lock(clientMu_);
    // Copied under the lock, so the device is called without clientMu_ held. With no authorized
    // client, nothing begins and true is still returned.
    client = client_;
  }
  return withDeviceSource([&](cameraDeviceSource& d) {
    if (client) d.beginSinkStreaming(client);
  });
}

bool cameraStreamSink::StopStream(std::string*) {
  return withDeviceSource([](cameraDeviceSource& d) { d.endSinkStreaming(); });
}

// ---- device --------------------------------------------------------------------------------------------

cameraDeviceSource::cameraDeviceSource() {
  // Passed to every buffer creation, from the offline-frame pool and from both scale pools.
  bufferAuxAttributes_.allocationThreshold = 5;
}

std::shared_ptr<cameraDeviceSource> cameraDeviceSource::Create(const std::string& localizedName) {
  // Must be owned by a shared_ptr before anything calls weak_from_this, which beginSourceStreaming
  // and requestSinkBuffer use.
  auto self = std::make_shared<cameraDeviceSource>();
  self->init(localizedName);
  return self;
}

void cameraDeviceSource::init(const std::string& localizedName) {
  timerQueue_ = dispatch::Queue::CreateSerial("timerQueue", dispatch::QualityOfService::kUserInteractive);
  foundation::Uuid deviceID = foundation::Uuid::Random();
  device_ = camera::ExtensionDevice::Create(localizedName, deviceID, deviceID.ToString(), this);

  std::vector<StreamFormat> sourceFormats;
  for (const auto& r : kSourceResolutions) {
    StreamFormat format;
    // Sizes that fail are skipped, so a format's list position can differ from its index in
    // kSourceResolutions.
    if (MakeStreamFormat(r.width, r.height, &format)) sourceFormats.push_back(format);
  }
  std::vector<StreamFormat> sinkFormats;
  for (const auto& r : kSinkResolutions) {
    StreamFormat format;
    if (!MakeStreamFormat(r.width, r.height, &format)) continue;
    // Kept in step with sinkFormats; the first entry also describes every offline frame.
    sinkVideoDescriptions_.push_back(format.formatDescription);
    sinkFormats.push_back(format);
  }

  // The offline-frame pool uses the first sink size; without a pool, beginSourceStreaming does
  // nothing.
  if (!sinkVideoDescriptions_.empty()) {
    media::Dimensions d = sinkVideoDescriptions_[0]->GetDimensions();
    video::PixelBufferAttributes attributes{d.width, d.height, sinkVideoDescriptions_[0]->MediaSubType()};
    if (video::PixelBufferPool::Create(attributes, &bufferPool_) != video::kSuccess) bufferPool_.reset();
  }

  // Both streams need device_, so they are made after it.
  streamSource_ = cameraStreamSource::Create(kSourceStreamName, foundation::Uuid::Random(), sourceFormats, device_);
  streamSink_ = std::make_shared<cameraStreamSink>(kSinkStreamName, foundation::Uuid::Random(), sinkFormats, device_);

  std::string error;
  // With || the sink is not added when the source fails; either failure goes to FatalError.
  if (!device_->AddStream(streamSource_->stream(), &error) || !device_->AddStream(streamSink_->stream(), &error))
    foundation::FatalError("Failed to add stream: " + error);
}

cameraDeviceSource::~cameraDeviceSource() {
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    // Taken out under the lock and cancelled outside it, waiting for a running handler to end.
    timer = std::move(timer_);
  }
  if (timer) timer->CancelAndWait();
}

camera::PropertySet cameraDeviceSource::AvailableProperties() {
  return {camera::kDevicePropertyTransportType, camera::kDevicePropertyModel, PropertyVersion()};
}

bool cameraDeviceSource::DeviceProperties(const camera::PropertySet& properties, PropertyStates* out, std::string*) {
  for (const auto& p : properties) {
    if (p == camera::kDevicePropertyTransportType) {
      (*out)[p] = PropertyState(kTransportTypeVirtual);
    } else if (p == camera::kDevicePropertyModel) {
      (*out)[p] = PropertyState(kDeviceModel);
    } else if (p == PropertyVersion()) {
      // An empty text when the bundle has no version string.
      foundation::PlistValue version = foundation::Bundle::Main().ObjectForInfoDictionaryKey("CFBundleVersion");
      (*out)[p] = PropertyState(version.AsString() ? *version.AsString() : std::string());
    }
  }
  return true;
}

// Valid only after init has built streamSource_.
ImageRef cameraDeviceSource::offlineImage() { return streamSource_->imageStore().offlineImage(); }

void cameraDeviceSource::beginSourceStreaming() {
  // Returns before counting, so with no pool the count stays unchanged.
  if (!bufferPool_) return;
  ++streamingCounter_;
  // Every start makes a new timer, and the count records how many starts are open. Two starts give
  // a count of 2: the first stop lowers it to 1 and keeps the timer, and the second stop cancels
  // it.
  auto timer = dispatch::TimerSource::Create(timerQueue_, /*strict=*/true);
  std::weak_ptr<cameraDeviceSource> weak = weak_from_this();
  // A weak pointer, so the timer does not keep the device alive.
  timer->SetEventHandler([weak] {
    if (auto self = weak.lock()) self->emitOfflineFrame();
  });
  timer->SetCancelHandler([] {});
  // First tick now, then every 1/30 s, with zero leeway.
  timer->SetTimer(dispatch::HostTimeNanos(), dispatch::kNanosPerSecond / 30, 0);
  std::shared_ptr<dispatch::TimerSource> previous;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    previous = std::move(timer_);
    timer_ = timer;
  }
  // A running timer is cancelled before it is replaced: one timer, 30 frames a second.
  if (previous) previous->Cancel();
  // The previous timer is cancelled without waiting, so a tick of it may still be finishing.
  timer->Resume();
}

void cameraDeviceSource::endSourceStreaming() {
  uint32_t count = streamingCounter_.load();
  if (count >= 2) {
    --streamingCounter_;
    return;
  }
  // A count of 0 or 1 means this is the last open start: the count is reset and the timer stopped.
  streamingCounter_ = 0;
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    timer = std::move(timer_);
  }
  // The stop returns once a tick already under way has ended: no offline frame is made
  // after it, and nothing of the timer's work outlives the stream's stop.
  if (timer) timer->CancelAndWait();
}

void cameraDeviceSource::send(const media::SampleBufferRef& buffer, const media::Time& presentationTime) {
  uint64_t hostTime;
  // Falls back to the current host time when the time is invalid or out of range.
  if (!HostTimeInNanoseconds(presentationTime, &hostTime)) hostTime = dispatch::HostTimeNanos();
  streamSource_->stream()->SendSampleBuffer(buffer, camera::kDiscontinuityNone, hostTime);
}

void cameraDeviceSource::emitOfflineFrame() {
  // Skipped while a sink client streams, so offline frames are not mixed with frames forwarded
  // from the sink.
  if (sinkStarted_) return;
  std::shared_ptr<video::PixelBuffer> pixels;
  video::Status status = bufferPool_->CreatePixelBufferWithAuxAttributes(bufferAuxAttributes_, &pixels);
  // Logged on any non-success status; the frame is dropped only when no buffer came back.
  if (status != video::kSuccess) foundation::LogError("Out of pixel buffers. Error: %d", status);
  if (!pixels) return;

  pixels->LockBaseAddress(video::kLockReadWrite);
  imaging::BitmapContext context(pixels->BaseAddress(), pixels->Width(), pixels->Height(), pixels->BytesPerRow());
  if (context.IsValid()) {
    const imaging::Rect whole{0, 0, static_cast<double>(pixels->Width()), static_cast<double>(pixels->Height())};
    context.Clear(whole);
    // Opaque black first; the image is then drawn at its own pixel size from the origin, not
    // fitted to the buffer.
    context.FillRect(whole, 0, 0, 0, 1);
    if (ImageRef image = offlineImage()) {
      context.DrawImage(*image, imaging::Rect{0, 0, static_cast<double>(image->width), static_cast<double>(image->height)},
                        imaging::CompositingOperation::kCopy, 1.0);
    }
  }
  pixels->UnlockBaseAddress(video::kLockReadWrite);

  media::SampleTimingInfo timing{media::Time::Invalid(), media::HostClockNow(), media::Time::Invalid()};
  media::SampleBufferRef buffer;
  // Uses the first sink description, since pool buffers have that size.
  if (media::SampleBuffer::CreateForImageBuffer(pixels, true, sinkVideoDescriptions_[0], timing, &buffer) !=
      media::kNoErr)
    return;

  // Indexes the built-in source sizes, clamped to entry 0; scaleToFormat returns the buffer itself
  // when sizes already match.
  int64_t index = streamSource_->activeFormatIndex();
  if (index < 0 || index >= static_cast<int64_t>(kSourceResolutions.size())) index = 0;
  const Resolution& target = kSourceResolutions[static_cast<size_t>(index)];
  // timerScale_ is separate from sinkScale_, so each path keeps its own cached pool for its own
  // target size.
  media::SampleBufferRef scaled = scaleToFormat(buffer, target.width, target.height, timerScale_);
  if (scaled) send(scaled, timing.presentationTimeStamp);
}

// Only one consume chain runs at a time: if one is running, only the client is replaced and the
// chain uses it on its next request.
void cameraDeviceSource::beginSinkStreaming(const camera::ClientRef& client) {
  sinkStarted_ = true;
  bool startChain;
  {
    std::lock_guard<std::mutex> lock(sinkMu_);
    sinkClient_ = client;
    startChain = !chainRunning_;
    chainRunning_ = true;
  }
  if (startChain) requestSinkBuffer(client);
}

// Only clears the flag; the chain sees it at its next turn, clears chainRunning_ and stops.
void cameraDeviceSource::endSinkStreaming() { sinkStarted_ = false; }

void cameraDeviceSource::requestSinkBuffer(const camera::ClientRef& client) {
  std::weak_ptr<cameraDeviceSource> weak = weak_from_this();
  // The weak pointer lets a delivery after destruction do nothing; each delivery calls
  // handleSinkBuffer, which asks for the next buffer, forming the chain.
  streamSink_->stream()->ConsumeSampleBufferFromClient(
      client, [weak](media::SampleBufferRef buffer, uint64_t sequenceNumber, uint32_t, bool more, camera::Status) {
        if (auto self = weak.lock()) self->handleSinkBuffer(buffer, sequenceNumber, more);
      });
}

void cameraDeviceSource::handleSinkBuffer(const media::SampleBufferRef& buffer, uint64_t sequenceNumber,
                                          bool hasMoreSampleBuffers) {
  if (buffer) {
    media::Time now = media::HostClockNow();
    camera::ScheduledOutput output;
    output.sequenceNumber = sequenceNumber;
    // The result is not checked; on failure the field keeps whatever the ScheduledOutput held.
    HostTimeInNanoseconds(now, &output.hostTimeInNanoseconds);
    const std::shared_ptr<video::PixelBuffer>& pixels = buffer->ImageBuffer();
    const bool tooLarge =
        pixels && (pixels->Width() > kMaxResolutionDimension || pixels->Height() > kMaxResolutionDimension);
    if (tooLarge) {
      // Oversized buffers are logged once per run of them; an acceptable buffer resets the flag,
      // so the next run logs again.
      if (!loggedSinkSize_.exchange(true))
        foundation::LogError("Dropping sink buffers of %dx%d: above %dx%d", pixels->Width(), pixels->Height(),
                             kMaxResolutionDimension, kMaxResolutionDimension);
    } else {
      loggedSinkSize_ = false;
    }
    // Forwarded only while a client reads the source. 420v buffers go out unscaled with their own
    // timestamp, BGRA ones are scaled to the active size, and other formats are logged once and
    // never again.
    if (streamingCounter_ != 0 && !tooLarge) {
      const media::FormatDescriptionRef& format = buffer->FormatDescription();
      const video::FourCharCode subtype = format ? format->MediaSubType() : 0;
      if (subtype == video::kPixelFormat420YpCbCr8BiPlanarVideoRange) {
        send(buffer, buffer->PresentationTimeStamp());
      } else if (subtype == video::kPixelFormat32BGRA) {
        Resolution target = streamSource_->activeFormatResolution();
        if (media::SampleBufferRef scaled = scaleToFormat(buffer, target.width, target.height, sinkScale_))
          send(scaled, scaled->PresentationTimeStamp());
      } else if (!loggedSinkFormat_.exchange(true)) {
        foundation::LogError("Dropping sink buffers of pixel format '%s': only BGRA and 420v are accepted",
                             video::FourCCToString(subtype).c_str());
      }
    }
    // Reported for every buffer received, whether or not it was forwarded.
    streamSink_->stream()->NotifyScheduledOutputChanged(output);
  }
  // When the client has nothing more, waits one frame before asking again, so an idle client is
  // not polled in a tight loop.
  if (!hasMoreSampleBuffers) foundation::SleepForTimeInterval(1.0 / 30.0);

  camera::ClientRef client;
  {
    std::lock_guard<std::mutex> lock(sinkMu_);
    // Checked and cleared under sinkMu_. A concurrent beginSinkStreaming either finds the chain
    // still running, with sinkStarted_ already true so it continues, or finds it stopped and
    // starts a new one.
    if (!sinkStarted_) {
      chainRunning_ = false;
      return;
    }
    client = sinkClient_;
  }
  requestSinkBuffer(client);
}

media::SampleBufferRef cameraDeviceSource::scaleToFormat(const media::SampleBufferRef& buffer, int32_t width,
                                                         int32_t height, ScaleState& state) {
  // A buffer already at the target size is returned unchanged, whatever its pixel format; a buffer
  // that needs scaling and is not BGRA gives null, and callers drop it.
  const media::FormatDescriptionRef& format = buffer->FormatDescription();
  if (!format) return nullptr;
  media::Dimensions d = format->GetDimensions();
  if (d.width == width && d.height == height) return buffer;
  const std::shared_ptr<video::PixelBuffer>& input = buffer->ImageBuffer();
  if (!input) return nullptr;
  // Only 32-bit pixels can be scaled.
  if (input->PixelFormatType() != video::kPixelFormat32BGRA || format->MediaSubType() != video::kPixelFormat32BGRA)
    return nullptr;

  // The pool is rebuilt only when target size or format changes: after switching from 1280x720 to
  // 640x480 it is built once and then reused. A failed build leaves the new size with a null pool,
  // so later calls for that size return null without trying again.
  if (state.width != width || state.height != height || state.pixelFormat != format->MediaSubType()) {
    state.width = width;
    state.height = height;
    state.pixelFormat = format->MediaSubType();
    video::PixelBufferAttributes attributes{width, height, state.pixelFormat};
    if (video::PixelBufferPool::Create(attributes, &state.pool) != video::kSuccess) state.pool.reset();
  }
  if (!state.pool) {
    foundation::LogError("Can't perform scaling. Error: no scaled buffer pool");
    return nullptr;
  }
  std::shared_ptr<video::PixelBuffer> output;
  if (state.pool->CreatePixelBufferWithAuxAttributes(bufferAuxAttributes_, &output) != video::kSuccess || !output)
    return nullptr;

  // Scaled straight into the output buffer: one pass over the pixels, no extra copy.
  input->LockBaseAddress(video::kLockReadOnly);
  // Both buffers stay locked only for the scaling, and they are unlocked in reverse order.
  output->LockBaseAddress(video::kLockReadWrite);
  imaging::ImageBuffer src{input->BaseAddress(), static_cast<size_t>(input->Height()),
                           static_cast<size_t>(input->Width()), input->BytesPerRow()};
  imaging::ImageBuffer dst{output->BaseAddress(), static_cast<size_t>(output->Height()),
                           static_cast<size_t>(output->Width()), output->BytesPerRow()};
  imaging::Error error = imaging::ScaleARGB8888(src, dst);
  output->UnlockBaseAddress(video::kLockReadWrite);
  input->UnlockBaseAddress(video::kLockReadOnly);
  if (error != imaging::kNoError) {
    foundation::LogError("Can't perform scaling. Error: %ld", error);
    return nullptr;
  }

  media::FormatDescriptionRef description;
  media::SampleBufferRef scaled;
  media::Status status = media::VideoFormatDescription::CreateForImageBuffer(*output, &description);
  if (status == media::kNoErr) {
    // The scaled buffer is stamped with the current host time, not the input's time;
    // handleSinkBuffer sends it with that stamp.
    media::SampleTimingInfo timing{media::Time::Invalid(), media::HostClockNow(), media::Time::Invalid()};
    status = media::SampleBuffer::CreateForImageBuffer(output, true, description, timing, &scaled);
  }
  if (status != media::kNoErr) {
    foundation::LogError("Can't create scaled CMSampleBuffer. Error: %d", status);
    return nullptr;
  }
  return scaled;
}

// ---- provider ------------------------------------------------------------------------------------------

cameraProviderSource::cameraProviderSource() {
  // The provider exists before the device is added to it, and failing to add it goes to
  // FatalError.
  provider_ = camera::ExtensionProvider::Create(this, nullptr);
  deviceSource_ = cameraDeviceSource::Create(kDeviceName);
  std::string error;
  if (!provider_->AddDevice(deviceSource_->device(), &error)) foundation::FatalError("Failed to add device: " + error);
}

camera::PropertySet cameraProviderSource::AvailableProperties() { return {camera::kProviderPropertyManufacturer}; }

// Only the manufacturer is answered; other properties are left out of *out.
bool cameraProviderSource::ProviderProperties(const camera::PropertySet& properties, PropertyStates* out, std::string*) {
  if (properties.count(camera::kProviderPropertyManufacturer))
    (*out)[camera::kProviderPropertyManufacturer] = PropertyState(kManufacturer);
  return true;
}

}  // namespace oculet_extension
