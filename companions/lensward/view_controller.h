// The view of Lensward's window, a test panel for the camera without the desktop
// application: two buttons that submit activation and deactivation requests and show the
// answers in a text area, and a sender that pushes the still image "cham-index" into the
// camera's sink stream thirty times a second while the camera asks for it (its source
// stream's text property 'just' reads "sc=1").
//
// There is no window server here: the view is its state. Labels and buttons are plain
// values, the button actions and timer handlers plain methods; the main queue's timers
// drive it, and every caption change is printed as a line on standard output.
//
// Unlike a panel that starts the sink stream as soon as it finds the camera, this one
// starts it only while the camera asks for frames, so that a Lensward window left open
// does not take the camera away from its offline image for every video application.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_client.h"
#include "console.h"
#include "dispatch.h"
#include "imaging.h"
#include "media.h"
#include "system_extensions.h"

namespace lensward {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double MaxX() const { return x + width; }
};

struct Label {
  std::string text;
  Rect frame;
  bool editable = true;
  bool drawsBackground = true;
};

struct Button {
  std::string title;
  Rect frame;
  std::function<void()> action;
};

// The frame size of the sink stream's buffers: the first (and only) entry of the list.
inline const std::vector<platform::media::Dimensions>& SinkFrameSizes() {
  static const std::vector<platform::media::Dimensions> sizes = {{1280, 720}};
  return sizes;
}

// What the view works with: the camera framework, the extension manager, the main queue
// (timers, request answers and device notices run on it) and where its lines go.
struct ViewEnvironment {
  platform::camera::CameraSystem& cameras;
  platform::systemextensions::ExtensionManager& manager;
  std::shared_ptr<platform::dispatch::Queue> queue;
  Console console;
};

class ViewController : public platform::systemextensions::RequestDelegate,
                       public std::enable_shared_from_this<ViewController> {
 public:
  static constexpr double kFrameInterval = 1.0 / 30;
  static constexpr double kPropertyInterval = 2.0;

  // The image asset "cham-index" comes from the main bundle's resources.
  explicit ViewController(ViewEnvironment environment);
  // Stops the timers, the device observation and the sink stream.
  ~ViewController() override;

  // The view has loaded: buttons, labels, the camera, the timers.
  void viewDidLoad();

  // Button actions.
  void activate();
  void deactivate();
  // Timer handlers.
  void fireTimer();
  void propertyTimer();

  // Prints the status line and appends the text and a line feed to debugCaption.
  void showMessage(const std::string& text);
  void connectDebugView();
  void initSink(platform::camera::ObjectID device, platform::camera::ObjectID stream);
  // Draws the bitmap into a buffer of the pool and puts it into the queue; false when
  // nothing was sent.
  bool enqueueImage(const std::shared_ptr<platform::media::SimpleQueue>& queue,
                    const platform::imaging::BitmapImage& bitmap);
  void observeDeviceConnections();
  Label makeLabel(const std::string& text);
  // The unique identifier of the capture device of that name, or none.
  std::optional<std::string> getDevice(const std::string& name);
  // The text property (scope global, element 0) of a stream object; none when absent.
  std::optional<std::string> readTextProperty(platform::camera::ObjectID object, uint32_t selector);
  void writeTextProperty(platform::camera::ObjectID object, uint32_t selector, const std::string& text);

  // Answers of the extension requests the buttons submit; none ends the process.
  platform::systemextensions::ReplacementAction actionForReplacingExtension(
      const platform::systemextensions::Request& request,
      const platform::systemextensions::ExtensionProperties& existing,
      const platform::systemextensions::ExtensionProperties& extension) override;
  void requestNeedsUserApproval(const platform::systemextensions::Request& request) override;
  void didFinishWithResult(const platform::systemextensions::Request& request,
                           platform::systemextensions::RequestResult result) override;
  void didFailWithError(const platform::systemextensions::Request& request,
                        const platform::systemextensions::Error& error) override;

  // The view.
  Rect frame{0, 0, 480, 270};
  std::vector<Button> buttons;
  std::optional<Label> debugCaption;
  std::optional<Label> needToStreamCaption;

  bool needToStream = false;
  std::optional<platform::imaging::BitmapImage> image;
  bool activating = false;
  // Set on the camera framework's thread when the consumer took a buffer.
  std::atomic<bool> readyToEnqueue{false};
  bool enqueued = false;
  platform::media::FormatDescriptionRef videoDescription;
  std::shared_ptr<platform::video::PixelBufferPool> bufferPool;
  std::shared_ptr<platform::dispatch::TimerSource> timer;
  std::shared_ptr<platform::dispatch::TimerSource> propTimer;
  std::optional<platform::camera::ObjectID> sourceStream;
  std::optional<platform::camera::ObjectID> sinkStream;
  std::shared_ptr<platform::media::SimpleQueue> sinkQueue;
  bool sinkStarted = false;

 private:
  void Submit(bool activation);
  void SetNeedToStreamCaption(const std::string& text);
  // Starts the sink stream while the camera asks for frames, stops it when it stops asking.
  void UpdateSink();
  std::shared_ptr<platform::dispatch::TimerSource> Schedule(double interval, void (ViewController::*handler)());

  ViewEnvironment env_;
  std::optional<platform::camera::ObjectID> device_;
  platform::camera::ListenerID deviceObserver_ = 0;
};

}  // namespace lensward
