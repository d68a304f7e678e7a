// The camera's custom text properties, their change notices and the offline image.
#include <fstream>

#include "extension_harness.h"

namespace camera_test {
namespace {

using CustomProperties = ExtensionTest;

// The exact set of selectors each change notice of the source stream must carry. Comparing a
// notice's set against it fails on any property that is missing or added.
const std::set<cam::Selector> kNoticeSelectors = {cam::FourCC("clnt"), cam::FourCC("sres"), cam::FourCC("sfmt"),
                                                  cam::FourCC("resl"), cam::FourCC("frmt"), cam::FourCC("ofim")};

// Counts change notices of the source stream (each carries all six properties).
struct NoticeLog {
  // Guards count and selectors. The listener writes both from the thread that delivers notices,
  // while the test thread reads count through Count.
  std::mutex mu;
  int count = 0;
  // One set per notice, in the order they arrived, so selectors[k] belongs to notice k+1.
  std::vector<std::set<cam::Selector>> selectors;

  // Registers for 'clnt' only, and records every selector each notice carries; that is how the
  // tests see the other five arrive with it. A failed ASSERT_EQ here returns from Listen only, not
  // from the calling test.
  void Listen(Client& client) {
    ASSERT_EQ(client.system->AddPropertyListener(client.source, {cam::FourCC("clnt")},
                                                 [this](cam::ObjectID, const std::vector<cam::PropertyAddress>& a) {
                                                   std::lock_guard<std::mutex> lock(mu);
                                                   ++count;
                                                   std::set<cam::Selector> s;
                                                   for (auto& x : a) s.insert(x.selector);
                                                   selectors.push_back(s);
                                                 },
                                                 nullptr),
              cam::kNoError);
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu);
    return count;
  }
  // Waits for the n-th notice, then makes sure no other came before it.
  void Expect(int n) {
    // Reaching n is not enough. The EXPECT_EQ also demands that the count is not already above n,
    // so an extra notice that arrived first is reported here. A later stray notice shows up at the
    // next Expect.
    EXPECT_TRUE(WaitUntil([&] { return Count() >= n; }, 60.0)) << "notice " << n << " never came";
    EXPECT_EQ(Count(), n);
  }
};

// A fresh client sees the start values of the six custom properties. Each is settable at the
// framework level, even the ones whose writes the extension ignores.
TEST_F(CustomProperties, AfterAStartTheyReadTheirStartValues) {
  Client& client = NewClient();
  const std::pair<const char*, const char*> expected[] = {
      {"ofim", ""}, {"frmt", "RGBA"}, {"resl", "1280x720"}, {"sfmt", "BGRA,NV12"}, {"sres", "1280x720"}, {"clnt", "0"}};
  for (const auto& [code, value] : expected) {
    SCOPED_TRACE(code);
    char c[5] = {code[0], code[1], code[2], code[3], 0};
    EXPECT_EQ(client.Text(client.source, cam::FourCC(c)), value);
    bool settable = false;
    EXPECT_EQ(client.system->IsPropertySettable(client.source, {cam::FourCC(c)}, &settable), cam::kNoError);
    EXPECT_TRUE(settable) << "writes the extension ignores still succeed at the framework level";
  }
  // 'vers' belongs to the device; a program outside a bundle has no CFBundleVersion.
  EXPECT_EQ(client.Text(client.device, cam::FourCC("vers")), "");
  EXPECT_EQ(client.Text(client.device, cam::kPropertyName), "Pellix Camera");
  EXPECT_EQ(client.Text(client.device, cam::kPropertyModel), "Pellix Camera 1.0");
  EXPECT_EQ(client.Text(client.device, cam::kPropertyManufacturer), "Nordquill Ltd.");
  EXPECT_EQ(client.Text(client.source, cam::kPropertyName), "NordquillVirtualCamera.Video");
  EXPECT_EQ(client.Text(client.sink, cam::kPropertyName), "NordquillVirtualCamera.Video.Sink");
  cam::PropertyValue value;
  ASSERT_EQ(client.system->GetPropertyData(client.device, {cam::kPropertyTransportType}, &value), cam::kNoError);
  // The transport type is compared as a plain integer against a fixed value.
  EXPECT_EQ(*value.AsInteger(), 0x76697274);
  // The offline image is a property of the source stream only; the sink has no 'ofim'.
  EXPECT_FALSE(client.system->HasProperty(client.sink, {cam::FourCC("ofim")}));
  // The write to 'sfmt' succeeds at the framework level, yet the next read still gives the start
  // value. The extension ignores it.
  EXPECT_EQ(client.Write("sfmt", "XYZ"), cam::kNoError);
  EXPECT_EQ(client.Read("sfmt"), "BGRA,NV12");
}

// The watcher listens and writes; the viewer only starts and stops streaming. Notices are numbered
// 1 to 6 in the order the steps below cause them.
TEST_F(CustomProperties, NoticesCarrySixPropertiesAndWritesAreRefusedWhileAClientStreams) {
  Client& watcher = NewClient();
  Client& viewer = NewClient();
  NoticeLog notices;
  notices.Listen(watcher);

  ASSERT_EQ(watcher.Write("frmt", "NV12"), cam::kNoError);
  notices.Expect(1);
  EXPECT_EQ(notices.selectors[0], kNoticeSelectors);
  EXPECT_EQ(watcher.Read("frmt"), "NV12");

  // Writing the image sends no notice. Only the 'resl' write is left to produce notice 2; had the
  // image write notified, the count would be 3 and Expect(2) would fail.
  ASSERT_EQ(watcher.Write("ofim", ""), cam::kNoError);  // no notice for an image
  ASSERT_EQ(watcher.Write("resl", "1920x1080"), cam::kNoError);
  notices.Expect(2);
  // Not a text: refused, with a notice all the same.
  ASSERT_EQ(watcher.Write("resl", cam::PropertyValue(int64_t{7})), cam::kErrIllegalOperation);
  notices.Expect(3);
  EXPECT_EQ(watcher.Read("resl"), "1920x1080");

  // Starting the viewer changes the client list, which sends notice 4. While it streams, 'sfmt'
  // and 'sres' report the current 'frmt' and 'resl' instead of their start values.
  viewer.StartSource();
  notices.Expect(4);  // the client list changed
  EXPECT_EQ(watcher.Read("clnt"), "1");
  EXPECT_EQ(watcher.Read("sfmt"), "NV12") << "echoes 'frmt' while a client streams";
  EXPECT_EQ(watcher.Read("sres"), "1920x1080") << "echoes 'resl' while a client streams";

  // The log is cleared so the count below sees only these two refused writes. Exactly one matching
  // line is expected across both of them.
  log_.Clear();
  ASSERT_EQ(watcher.Write("frmt", "BGRA"), cam::kErrIllegalOperation);
  ASSERT_EQ(watcher.Write("resl", "640x480"), cam::kErrIllegalOperation);
  EXPECT_EQ(watcher.Read("frmt"), "NV12");
  EXPECT_EQ(watcher.Read("resl"), "1920x1080");
  EXPECT_EQ(log_.Count("Can't set custom resolutions if active client still presents. Please, close the active client!"), 1);

  // Once the viewer stops, 'clnt' is back to 0 and 'sfmt' and 'sres' show their start values
  // again. 'frmt' accepts writes again, which notice 6 confirms.
  viewer.StopSource();
  notices.Expect(5);
  EXPECT_EQ(watcher.Read("clnt"), "0");
  EXPECT_EQ(watcher.Read("sfmt"), "BGRA,NV12");
  EXPECT_EQ(watcher.Read("sres"), "1280x720");
  ASSERT_EQ(watcher.Write("frmt", "BGRA"), cam::kNoError);
  notices.Expect(6);
}

// Width and height of each format description of the source, in list order. The list is empty when
// the read fails or the value is not a format list, so such a failure never equals an expected
// non-empty list.
std::vector<std::pair<int32_t, int32_t>> Formats(Client& client) {
  cam::PropertyValue value;
  std::vector<std::pair<int32_t, int32_t>> sizes;
  if (client.system->GetPropertyData(client.source, {cam::kPropertyFormatDescriptions}, &value) == cam::kNoError &&
      value.AsFormatList())
    for (const auto& f : *value.AsFormatList()) sizes.emplace_back(f->GetDimensions().width, f->GetDimensions().height);
  return sizes;
}

// What the defaults hold once the image set last is saved (saves follow the answers).
std::optional<std::vector<uint8_t>> StoredImage(oculet_extension::UserDefaultsImageStore& store) {
  // Waits for pending saves first, so the defaults hold the last image set. An empty optional
  // means no image is stored.
  store.waitUntilSaved();
  return platform::foundation::UserDefaults::Standard().DataForKey("offline_image");
}

// Each text replaces the whole list, and writing the same text twice does not add entries.
// "0640x0360,+320x240x9" shows that leading zeros and a plus sign are taken, and that the entry
// still yields 320x240. The text itself reads back exactly as written.
TEST_F(CustomProperties, EachResolutionTextReplacesTheCustomFormats) {
  using Sizes = std::vector<std::pair<int32_t, int32_t>>;
  Client& client = NewClient();
  EXPECT_EQ(Formats(client), (Sizes{{1280, 720}}));
  struct Step {
    const char* text;
    Sizes formats;
  } steps[] = {
      {"1920x1080", {{1920, 1080}}},
      {"1280x720", {{1280, 720}}},
      {"0640x0360,+320x240x9", {{640, 360}, {320, 240}}},
      {"0640x0360,+320x240x9", {{640, 360}, {320, 240}}},
      {"16x8192", {{16, 8192}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_EQ(client.Write("resl", s.text), cam::kNoError);
    EXPECT_EQ(client.Read("resl"), s.text);
    EXPECT_EQ(Formats(client), s.formats);
  }
  // The active format is the first entry of the text written last.
  cam::PropertyValue active;
  // After "16x8192" the active format has width 16, the first entry of that text.
  ASSERT_EQ(client.system->GetPropertyData(client.source, {cam::kPropertyFormatDescription}, &active), cam::kNoError);
  EXPECT_EQ((*active.AsFormat())->GetDimensions().width, 16);
  // The empty text has no entries: the default formats come back.
  ASSERT_EQ(client.Write("resl", ""), cam::kNoError);
  EXPECT_EQ(Formats(client), (Sizes{{1280, 720}}));
  EXPECT_EQ(client.Read("resl"), "1280x720");
  ASSERT_EQ(client.Write("resl", "640x360"), cam::kNoError);
  EXPECT_EQ(Formats(client), (Sizes{{640, 360}}));
}

// Every value the extension refuses is answered with an error status and changes nothing:
// the three writable properties keep the values they had, and the refusal is logged.
TEST_F(CustomProperties, RefusedValuesAnswerAnErrorAndTheEarlierValuesStay) {
  using Sizes = std::vector<std::pair<int32_t, int32_t>>;
  Client& client = NewClient();
  // Gives all three writable properties known values and saves a snapshot of the stored image, so
  // each refusal below can be checked against them.
  const std::string image = DataURL(SolidImage(4, 4, 9, 9, 9, 255));
  ASSERT_EQ(client.Write("frmt", "NV12"), cam::kNoError);
  ASSERT_EQ(client.Write("resl", "640x360"), cam::kNoError);
  ASSERT_EQ(client.Write("ofim", image), cam::kNoError);
  const Sizes formats = Formats(client);
  const auto stored = StoredImage(streamSource().imageStore());
  ASSERT_TRUE(stored.has_value());

  auto expectUnchanged = [&] {
    EXPECT_EQ(client.Read("frmt"), "NV12");
    EXPECT_EQ(client.Read("resl"), "640x360");
    EXPECT_EQ(Formats(client), formats);
    EXPECT_EQ(client.Read("ofim"), image);
    EXPECT_EQ(StoredImage(streamSource().imageStore()), stored);
  };
  // Each case must fail. They are an over-long pixel format text, values that are not text, sizes
  // outside the 32-bit signed range or negative, a bad or empty entry after a comma, and a side of
  // 8193 where 8192 was accepted earlier.
  const std::pair<const char*, cam::PropertyValue> refused[] = {
      {"frmt", std::string(5000, 'N')},
      {"frmt", cam::PropertyValue(int64_t{12})},
      {"resl", "99999x99999"},
      {"resl", "-5x0"},
      {"resl", "2147483648x720"},
      {"resl", "-2147483648x720"},
      {"resl", "1280x720,abc"},
      {"resl", "1280x720,"},
      {"resl", "8193x1"},
      {"resl", cam::PropertyValue(2.5)},
      {"ofim", cam::PropertyValue(int64_t{1})},
  };
  for (const auto& [code, value] : refused) {
    // The trace shows at most 40 characters of the text, so the 5000-character case stays short; a
    // value that is not text is shown as "(no text)".
    SCOPED_TRACE(std::string(code) + " " + (value.AsString() ? value.AsString()->substr(0, 40) : "(no text)"));
    log_.Clear();
    char c[5] = {code[0], code[1], code[2], code[3], 0};
    EXPECT_EQ(client.system->SetPropertyData(client.source, {cam::FourCC(c)}, value), cam::kErrIllegalOperation);
    // Every refusal logs exactly one line that matches "refused".
    EXPECT_EQ(log_.Count("refused"), 1);
    expectUnchanged();
  }
}

TEST_F(CustomProperties, TheCustomFormatsAndTheTextsAreBounded) {
  Client& client = NewClient();
  // Joins n entries whose widths cycle from 16 to 79, all with height 9. For example, entries(3)
  // is "16x9,17x9,18x9". The first entry is always 16x9, which the check at the end of this block
  // relies on.
  auto entries = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(16 + i % 64) + "x9";
    return text;
  };
  const std::string last = entries(oculet_extension::kMaxCustomFormats);
  ASSERT_EQ(client.Write("resl", last), cam::kNoError);
  EXPECT_EQ(Formats(client).size(), oculet_extension::kMaxCustomFormats);

  // A text with more entries than the list holds is refused whole; the list stays.
  log_.Clear();
  // One entry beyond kMaxCustomFormats refuses the whole text, and the list keeps its
  // kMaxCustomFormats entries. The expected log text names 1025 and 1024, so this test holds only
  // while kMaxCustomFormats is 1024.
  ASSERT_EQ(client.Write("resl", entries(oculet_extension::kMaxCustomFormats + 1)), cam::kErrIllegalOperation);
  EXPECT_EQ(log_.Count("Custom resolutions refused: 1025 formats do not fit in the list of custom formats (1024 "
                       "formats)"),
            1);
  EXPECT_EQ(Formats(client).size(), oculet_extension::kMaxCustomFormats);
  EXPECT_EQ(client.Read("resl"), last);
  EXPECT_EQ(Formats(client).front(), (std::pair<int32_t, int32_t>{16, 9}));

  // Texts above their limits are refused whole and logged; the earlier values stay.
  log_.Clear();
  ASSERT_EQ(client.Write("resl", std::string(oculet_extension::kMaxResolutionsTextSize + 1, '1')),
            cam::kErrIllegalOperation);
  EXPECT_EQ(log_.Count("Custom resolutions refused"), 1);
  EXPECT_EQ(client.Read("resl"), last);
  // 'frmt' is first given a known value, so the check after the refused write shows that value was
  // kept.
  ASSERT_EQ(client.Write("frmt", "NV12"), cam::kNoError);
  ASSERT_EQ(client.Write("frmt", std::string(oculet_extension::kMaxPixelFormatTextSize + 1, 'N')),
            cam::kErrIllegalOperation);
  EXPECT_EQ(log_.Count("Pixel format refused"), 1);
  EXPECT_EQ(client.Read("frmt"), "NV12");
}

// An application sets its output configuration whenever it likes, for as long as the
// camera's process lives: far more writes than the list has entries, of the same
// configuration and of changing ones, are all taken, and the list is the last text's.
TEST_F(CustomProperties, ResolutionTextsCanBeWrittenAnyNumberOfTimes) {
  using Sizes = std::vector<std::pair<int32_t, int32_t>>;
  Client& client = NewClient();
  // Makes three times as many writes as the list holds. Even i writes "<640+i>x360,1280x720" and
  // odd i writes "1920x1080". The last i, 3 × 1024 − 1, is odd, so the final text is "1920x1080".
  // Repeated writes must never use up the list's capacity.
  const int writes = 3 * static_cast<int>(oculet_extension::kMaxCustomFormats);
  for (int i = 0; i < writes; ++i) {
    const std::string text = i % 2 ? "1920x1080" : std::to_string(640 + i) + "x360,1280x720";
    ASSERT_EQ(client.Write("resl", text), cam::kNoError) << "write " << i << " of " << text;
  }
  EXPECT_EQ(client.Read("resl"), "1920x1080");
  EXPECT_EQ(Formats(client), (Sizes{{1920, 1080}}));
  ASSERT_EQ(client.Write("resl", "640x360,1280x720"), cam::kNoError);
  EXPECT_EQ(Formats(client), (Sizes{{640, 360}, {1280, 720}}));
}

TEST_F(CustomProperties, NoticesShareTheStoredOfflineImageTextInsteadOfCopyingIt) {
  Client& client = NewClient();
  // The 4 MiB text (4 << 20 bytes of 'x') is no image, yet it is kept as the property's text.
  const std::string text(4u << 20, 'x');  // stored as written, though it is no image
  ASSERT_EQ(client.Write("ofim", text), cam::kNoError);
  // Two snapshots and one StreamProperties read are taken. The test compares the string pointers,
  // not their contents, so all three must refer to one stored text.
  auto first = streamSource().customPropertyStates();
  auto second = streamSource().customPropertyStates();
  cam::PropertyStates read;
  std::string error;
  streamSource().StreamProperties({oculet_extension::PropertyOfflineImage()}, &read, &error);
  const std::string* a = first[oculet_extension::PropertyOfflineImage()].AsString();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, text);
  EXPECT_EQ(a, second[oculet_extension::PropertyOfflineImage()].AsString()) << "one text, not a copy per notice";
  EXPECT_EQ(a, read[oculet_extension::PropertyOfflineImage()].AsString());
  // A snapshot holds six entries, matching the six selectors a notice carries.
  EXPECT_EQ(first.size(), 6u);
}

TEST_F(CustomProperties, OfflineImageTextsThatDecodeAreStoredAndOthersClearTheImage) {
  Client& client = NewClient();
  const auto png = Png(SolidImage(8, 6, 1, 2, 3, 255));
  std::string lines = Base64(png);
  // Inserts "\r\n" after every 76 characters; the step is 78 because each insertion shifts the
  // text by two. The wrapped text must still decode.
  for (size_t at = 76; at < lines.size(); at += 78) lines.insert(at, "\r\n");
  const std::string svg =
      "data:image/svg+xml;base64," +
      Base64(std::vector<uint8_t>{'<', 's', 'v', 'g', ' ', 'x', 'm', 'l', 'n', 's', '=', '"', 'x', '"', '/', '>'});
  // Every write is answered kNoError and reads back as written. Only texts that decode to an image
  // are stored. The SVG, the empty text and the bad base64 leave nothing stored, as the has_value
  // check below requires.
  struct Case {
    std::string text;
    bool stored;
  } cases[] = {
      {"data:image/png;base64," + Base64(png), true},
      {svg, false},
      {Base64(png), true},
      {"", false},
      {lines, true},
      {"data:image/png;base64,!!!!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ASSERT_EQ(client.Write("ofim", c.text), cam::kNoError);
    EXPECT_EQ(client.Read("ofim"), c.text) << "the text reads back exactly as written";
    auto stored = StoredImage(streamSource().imageStore());
    EXPECT_EQ(stored.has_value(), c.stored);
    if (stored) {
      platform::imaging::BitmapImage image;
      // The stored bytes must decode to the 8×6 image that was written.
      ASSERT_EQ(platform::imaging::DecodeImage(stored->data(), stored->size(), 0, &image),
                platform::imaging::DecodeResult::kOk);
      EXPECT_EQ(image.width, 8);
      EXPECT_EQ(image.height, 6);
    }
  }
}

TEST_F(CustomProperties, OversizedOfflineImagesAreRefusedAndTheStoredOneKept) {
  Client& client = NewClient();
  const std::string good = DataURL(SolidImage(4, 4, 9, 9, 9, 255));
  ASSERT_EQ(client.Write("ofim", good), cam::kNoError);
  const auto stored = StoredImage(streamSource().imageStore());
  ASSERT_TRUE(stored.has_value());

  // A data URL whose content DeclaringHeader builds from the given width and height.
  auto declared = [](uint32_t width, uint32_t height) {
    return "data:image/png;base64," + Base64(DeclaringHeader("png", width, height));
  };
  const std::pair<std::string, std::string> cases[] = {
      {"one side above the limit", DataURL(SolidImage(8193, 1, 0, 0, 0, 255))},
      {"8193x8193", declared(8193, 8193)},
      {"9000x9000", declared(9000, 9000)},
      {"16000x5000", declared(16000, 5000)},
      {"a text above its limit", std::string(oculet_extension::kMaxOfflineImageTextSize + 1, 'A')},
  };
  // Every case is refused and logged once. The earlier text, the saved bytes and the cached
  // 4-pixel-wide image all stay as they were.
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer every byte of a 49 MiB text crossing the socket is
    // instrumented, which outlasts the client's request timeout on a loaded machine; the
    // plain and AddressSanitizer runs check the text limit.
    if (text.size() > oculet_extension::kMaxOfflineImageTextSize) continue;
#endif
    log_.Clear();
    ASSERT_EQ(client.Write("ofim", text), cam::kErrIllegalOperation);
    EXPECT_EQ(log_.Count("Offline image refused"), 1);
    EXPECT_EQ(client.Read("ofim"), good);
    EXPECT_EQ(StoredImage(streamSource().imageStore()), stored);
    ASSERT_TRUE(streamSource().imageStore().cachedImage());
    EXPECT_EQ(streamSource().imageStore().cachedImage()->width, 4);
  }
}

}  // namespace
}  // namespace camera_test
