/*
 * Feeds the bundled test picture into the installed camera's sink stream, shows whether the camera
 * wants frames, and submits activation or deactivation requests for the camera extension.
 * viewDidLoad finds the camera's device and streams, then starts two repeating timers on the
 * environment's queue. propertyTimer writes and reads the "just" property on the source stream to
 * learn whether the camera needs frames, and starts or stops the sink to match. fireTimer draws
 * the picture into a pooled pixel buffer and enqueues it, with readyToEnqueue and enqueued keeping
 * one buffer in flight. Callbacks hold weak references, so events that arrive after the controller
 * is gone are dropped.
 */
#include "view_controller.h"

#include "camera_extension_service.h"
#include "camera_lookup.h"
#include "extension_version_check.h"
#include "file_io.h"
#include "foundation.h"

namespace lensward {

namespace camera = platform::camera;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
namespace imaging = platform::imaging;
namespace media = platform::media;
namespace sx = platform::systemextensions;
namespace video = platform::video;

namespace {

// The selector of the source stream's text property through which propertyTimer learns whether the
// camera needs frames.
constexpr uint32_t kPropertyJust = camera::FourCC("just");
const char* const kImageName = "cham-index";
// The picture's file: room for an 8192 x 8192 picture as a PNG.
constexpr uint64_t kMaxImageFileBytes = 256u << 20;

// Reads the PNG from the main bundle's resources, at most kMaxImageFileBytes and following links,
// and decodes it with 8192 as the limit the file bound was sized for. None when the resource is
// missing, unreadable or not decodable.
std::optional<imaging::BitmapImage> ImageNamed(const std::string& name) {
  const std::string path = foundation::Bundle::Main().PathForResource(name, "png");
  if (path.empty()) return std::nullopt;
  std::string bytes;
  if (!pellix::ReadBoundedFile(path, kMaxImageFileBytes, pellix::FileLinks::kFollow, &bytes, nullptr))
    return std::nullopt;
  imaging::BitmapImage bitmap;
  if (imaging::DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 8192, &bitmap) !=
      imaging::DecodeResult::kOk)
    return std::nullopt;
  return bitmap;
}

}  // namespace

// The picture is loaded once here; a failure leaves image empty, and fireTimer then sends nothing.
ViewController::ViewController(ViewEnvironment environment)
    : image(ImageNamed(kImageName)), env_(std::move(environment)) {}

// Cancels both timers and removes the connection observer so no handler runs after this, and stops
// the sink only if it was started and the device and stream are known.
ViewController::~ViewController() {
  if (timer) timer->Cancel();
  if (propTimer) propTimer->Cancel();
  if (deviceObserver_) env_.cameras.RemoveCaptureDeviceConnectedObserver(deviceObserver_);
  if (sinkStarted && device_ && sinkStream) env_.cameras.StopStream(*device_, *sinkStream);
}

// ---- the view ------------------------------------------------------------------------------------

Label ViewController::makeLabel(const std::string& text) {
  Label label;
  label.text = text;
  label.frame = Rect{0, 0, 200, 24};
  label.drawsBackground = false;  // a clear background
  label.editable = false;
  return label;
}

// The controller must already be held by a shared_ptr: otherwise weak_from_this is empty and the
// buttons, timers and observer do nothing.
void ViewController::viewDidLoad() {
  observeDeviceConnections();

  std::weak_ptr<ViewController> weak = weak_from_this();
  Button activateButton{"activate", Rect{0, 0, 100, 32}, [weak] {
                          if (auto self = weak.lock()) self->activate();
                        }};
  Button deactivateButton{"deactivate", Rect{120, 0, 110, activateButton.frame.height}, [weak] {
                            if (auto self = weak.lock()) self->deactivate();
                          }};
  buttons = {activateButton, deactivateButton};

  Label debug = makeLabel("");
  debug.editable = false;
  debug.frame = Rect{frame.x, frame.y + 32, frame.width, frame.height - 64};
  debugCaption = debug;

  Label need = makeLabel("need to stream = ???");
  // makeLabel starts x at 0, so the caption lands 16 points past the deactivate button's right
  // edge.
  need.frame.x += deactivateButton.frame.MaxX() + 16;
  need.frame.y += 4;
  needToStreamCaption = need;
  env_.console.print(need.text);

  env_.cameras.SetPropertyData(camera::kSystemObject, {camera::kPropertyAllowScreenCaptureDevices},
                               camera::PropertyValue(int64_t{1}));
  connectDebugView();

  // Cancelling first keeps a second viewDidLoad from leaving two of each timer running.
  if (timer) timer->Cancel();
  timer = Schedule(kFrameInterval, &ViewController::fireTimer);
  if (propTimer) propTimer->Cancel();
  propTimer = Schedule(kPropertyInterval, &ViewController::propertyTimer);
}

// The timer first fires one interval from now and then every interval, with zero leeway; an
// interval of 0.5 becomes 500,000,000 ns. The handler runs only while the controller is alive.
std::shared_ptr<dispatch::TimerSource> ViewController::Schedule(double interval, void (ViewController::*handler)()) {
  auto source = dispatch::TimerSource::Create(env_.queue, false);
  const auto nanos = static_cast<uint64_t>(interval * dispatch::kNanosPerSecond);
  source->SetTimer(dispatch::HostTimeNanos() + nanos, nanos, 0);
  std::weak_ptr<ViewController> weak = weak_from_this();
  source->SetEventHandler([weak, handler] {
    if (auto self = weak.lock()) ((*self).*handler)();
  });
  source->Resume();
  return source;
}

void ViewController::showMessage(const std::string& text) {
  env_.console.print("showMessage " + text);
  // The console always gets the message; the caption gets it only once viewDidLoad has made it.
  if (debugCaption) debugCaption->text += text + "\n";
}

// Prints only on a change, so the property timer's repeated updates don't flood the console;
// before viewDidLoad makes the caption nothing happens.
void ViewController::SetNeedToStreamCaption(const std::string& text) {
  if (!needToStreamCaption || needToStreamCaption->text == text) return;
  needToStreamCaption->text = text;
  env_.console.print(text);
}

// ---- the camera ------------------------------------------------------------------------------------

void ViewController::observeDeviceConnections() {
  std::weak_ptr<ViewController> weak = weak_from_this();
  std::shared_ptr<dispatch::Queue> queue = env_.queue;
  // The notice comes on the camera framework's thread; the work is done on the main
  // queue, where everything else of the view runs.
  deviceObserver_ = env_.cameras.AddCaptureDeviceConnectedObserver([weak, queue](const camera::CaptureDevice&) {
    queue->Async([weak] {
      // A connection after a source stream was found is ignored; otherwise the camera lookup is
      // tried again.
      if (auto self = weak.lock())
        if (!self->sourceStream) self->connectDebugView();
    });
  });
}

std::optional<std::string> ViewController::getDevice(const std::string& name) {
  env_.console.print("getDevice name= " + name);
  return FindCaptureDevice(env_.cameras, name);
}

// With two streams the second is the sink and is prepared for feeding; the first stream of any
// non-empty list is the source that propertyTimer polls. A camera that is not found leaves the
// earlier state as it was.
void ViewController::connectDebugView() {
  std::optional<std::string> uniqueID = getDevice(kCameraName);
  if (!uniqueID) return;
  std::optional<camera::ObjectID> device = FindDeviceObject(env_.cameras, *uniqueID);
  if (!device) return;
  camera::PropertyValue list;
  env_.cameras.GetPropertyData(*device, {camera::kPropertyStreams}, &list);
  // A value that is not an object list counts as no streams.
  const std::vector<camera::ObjectID> streams = list.AsObjectList() ? *list.AsObjectList() : std::vector<camera::ObjectID>();
  device_ = device;
  if (streams.size() == 2) {
    sinkStream = streams[1];
    showMessage("found sink stream");
    initSink(*device, streams[1]);
  }
  if (!streams.empty()) {
    sourceStream = streams[0];
    showMessage("found source stream");
  }
}

void ViewController::initSink(camera::ObjectID device, camera::ObjectID stream) {
  // The format and the pool use the first of SinkFrameSizes; the picture is scaled to that size
  // when drawn.
  const media::Dimensions size = SinkFrameSizes().front();
  media::VideoFormatDescription::Create(video::kPixelFormat32BGRA, size.width, size.height, &videoDescription);
  video::PixelBufferPool::Create({size.width, size.height, videoDescription->MediaSubType()}, &bufferPool);
  std::weak_ptr<ViewController> weak = weak_from_this();
  std::shared_ptr<media::SimpleQueue> queue;
  // The queue's callback only sets readyToEnqueue, which lets fireTimer send the next buffer.
  camera::Status status = env_.cameras.CopyStreamBufferQueue(
      stream,
      [weak](camera::ObjectID) {
        if (auto self = weak.lock()) self->readyToEnqueue = true;
      },
      &queue);
  if (status != camera::kNoError || !queue) {
    showMessage("error starting sink");
    return;
  }
  sinkQueue = queue;
  device_ = device;
  // The stream itself starts when the camera asks for frames (UpdateSink).
}

// Nothing happens before initSink has found a queue. Stopping clears enqueued, so the next start
// does not wait for a buffer from the earlier run.
void ViewController::UpdateSink() {
  if (!sinkQueue || !device_ || !sinkStream) return;
  if (needToStream && !sinkStarted) {
    const bool started = env_.cameras.StartStream(*device_, *sinkStream) == camera::kNoError;
    sinkStarted = started;
    showMessage(started ? "initSink started" : "initSink error startstream");
  } else if (!needToStream && sinkStarted) {
    env_.cameras.StopStream(*device_, *sinkStream);
    sinkStarted = false;
    enqueued = false;
  }
}

// None when the object lacks the property; a value that is not text reads as an empty string.
std::optional<std::string> ViewController::readTextProperty(camera::ObjectID object, uint32_t selector) {
  const camera::PropertyAddress address{selector, camera::kScopeGlobal, camera::kElementMain};
  if (!env_.cameras.HasProperty(object, address)) return std::nullopt;
  uint32_t size = 0;
  env_.cameras.GetPropertyDataSize(object, address, &size);
  camera::PropertyValue value;
  env_.cameras.GetPropertyData(object, address, &value);
  return value.AsString() ? *value.AsString() : std::string();
}

// Writes only when the property exists and reports itself settable; a failed settable query counts
// as not settable.
void ViewController::writeTextProperty(camera::ObjectID object, uint32_t selector, const std::string& text) {
  const camera::PropertyAddress address{selector, camera::kScopeGlobal, camera::kElementMain};
  if (!env_.cameras.HasProperty(object, address)) return;
  bool settable = false;
  if (env_.cameras.IsPropertySettable(object, address, &settable) != camera::kNoError || !settable) return;
  uint32_t size = 0;
  env_.cameras.GetPropertyDataSize(object, address, &size);
  env_.cameras.SetPropertyData(object, address, camera::PropertyValue(text));
}

// The camera is taken to need frames only when the value read back is exactly "sc=1"; a missing
// property keeps the earlier needToStream.
void ViewController::propertyTimer() {
  if (!sourceStream) return;
  writeTextProperty(*sourceStream, kPropertyJust, "random");
  if (std::optional<std::string> text = readTextProperty(*sourceStream, kPropertyJust)) needToStream = *text == "sc=1";
  SetNeedToStreamCaption(std::string("need to stream = ") + (needToStream ? "true" : "false"));
  UpdateSink();
}

void ViewController::fireTimer() {
  if (!needToStream) return;
  if (enqueued && !readyToEnqueue) return;  // the last buffer has not been taken yet
  if (!sinkQueue || !sinkStarted) return;
  // Cleared before sending, so that the consumer's callback for this buffer is not lost.
  readyToEnqueue = false;
  // Only a buffer that went out waits for the consumer; after a failed send the next
  // tick tries again.
  enqueued = image && !image->IsEmpty() && enqueueImage(sinkQueue, *image);
}

bool ViewController::enqueueImage(const std::shared_ptr<media::SimpleQueue>& queue, const imaging::BitmapImage& bitmap) {
  // A full queue refuses the frame before any pixel buffer is taken from the pool.
  if (queue->Count() >= queue->Capacity()) {
    env_.console.print("error enqueuing");
    return false;
  }
  std::shared_ptr<video::PixelBuffer> pixels;
  if (!bufferPool || bufferPool->CreatePixelBuffer(&pixels) != video::kSuccess || !pixels) {
    env_.console.print("error getting pixel buffer");
    return false;
  }
  // The buffer stays locked while the picture is drawn over its full width and height; copy
  // compositing makes the picture's alpha replace what the pooled buffer held.
  pixels->LockBaseAddress(video::kLockReadWrite);
  imaging::BitmapContext context(pixels->BaseAddress(), pixels->Width(), pixels->Height(), pixels->BytesPerRow());
  context.DrawImage(bitmap, imaging::Rect{0, 0, static_cast<double>(pixels->Width()), static_cast<double>(pixels->Height())},
                    imaging::CompositingOperation::kCopy, 1.0);
  pixels->UnlockBaseAddress(video::kLockReadWrite);
  media::SampleTimingInfo timing;
  timing.duration = media::Time::Invalid();
  // Stamped with the host clock's present time; duration and decode time are left invalid.
  timing.presentationTimeStamp = media::HostClockNow();
  timing.decodeTimeStamp = media::Time::Invalid();
  media::SampleBufferRef buffer;
  if (media::SampleBuffer::CreateForImageBuffer(pixels, true, videoDescription, timing, &buffer) != media::kNoErr) return false;
  // A buffer the queue refuses goes back to the pool with the last reference to it.
  return queue->Enqueue(std::move(buffer)) == media::kNoErr;
}

// ---- requests ----------------------------------------------------------------------------------------

void ViewController::activate() { Submit(true); }
void ViewController::deactivate() { Submit(false); }

void ViewController::Submit(bool activation) {
  // An empty identifier submits nothing.
  const std::string identifier = FindExtensionBundle()->BundleIdentifier();
  if (identifier.empty()) return;
  // Both result callbacks word their messages by this; a second request before the first ends
  // overwrites it.
  activating = activation;
  std::shared_ptr<sx::Request> request = activation ? sx::Request::ActivationRequestForExtension(identifier, env_.queue)
                                                    : sx::Request::DeactivationRequestForExtension(identifier, env_.queue);
  // The controller receives the request's callbacks through a weak reference.
  request->SetDelegate(weak_from_this());
  env_.manager.SubmitRequest(request);
}

sx::ReplacementAction ViewController::actionForReplacingExtension(const sx::Request&,
                                                                  const sx::ExtensionProperties& existing,
                                                                  const sx::ExtensionProperties& extension) {
  showMessage("Replacing extension version " + existing.bundleShortVersion + " with " + extension.bundleShortVersion);
  // Any installed version is replaced, older or newer, once the two short versions are shown.
  return sx::ReplacementAction::kReplace;
}

void ViewController::requestNeedsUserApproval(const sx::Request&) { showMessage("Extension needs user approval"); }

void ViewController::didFinishWithResult(const sx::Request&, sx::RequestResult result) {
  showMessage("Request finished with result: " + std::to_string(static_cast<int>(result)));
  // Any result other than kCompleted is read as needing a reboot.
  const bool restart = result != sx::RequestResult::kCompleted;
  if (activating)
    showMessage(restart ? "Please reboot to finish activating the Brumwick camera" : "The camera is activated");
  else
    showMessage(restart ? "Please Reboot to finish deactivating the Brumwick camera" : "The camera is deactivated");
}

void ViewController::didFailWithError(const sx::Request&, const sx::Error& error) {
  showMessage(activating ? "Failed to activate the camera, run samplecamera from inside /Applications :)"
                         : "Failed to deactivate the camera");
  // The reason goes out through printError as FailureReasonLine words it.
  env_.console.printError(FailureReasonLine(error));
}

}  // namespace lensward
