// The camera extension and the video application as real processes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "camera_client.h"
#include "raw_client.h"
#include "test_support.h"

extern char** environ;

namespace camera_test {
namespace {

namespace cam = platform::camera;

class Process {
 public:
  // Starts the program; its standard output goes to outPath, its standard error to
  // errPath, when given.
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& outPath = "",
          const std::string& errPath = "") {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outPath.empty())
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!errPath.empty())
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit status, or 128 + signal. A process that has not ended within the time is
  // killed (the test fails saying so).
  int Wait(double seconds = 90.0) {
    if (exited_ || pid_ <= 0) return status_;
    int raw = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, seconds)) {
      ADD_FAILURE() << "process " << pid_ << " did not end within " << seconds << " s; killed";
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
    }
    exited_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  // Whether every thread of the process is stopped ('T' in /proc). A stop signal takes
  // hold of the threads one by one as each next runs: on a busy machine one of them may
  // still run for a while after another shows the stop.
  bool Stopped() const { return ThreadStates().find_first_not_of('T') == std::string::npos; }
  // Whether no thread of the process is stopped any more.
  bool Running() const { return ThreadStates().find('T') == std::string::npos; }

 private:
  // The state letter of each thread of the process; '?' for one that cannot be read.
  std::string ThreadStates() const {
    std::string states;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t paren = stat.rfind(')');
        states += paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
      }
      closedir(d);
    }
    return states.empty() ? "?" : states;
  }

 public:

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a JSON member: a number, or a string / array as written.
std::string Member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 3;
  size_t end = at;
  int depth = 0;
  bool quoted = false;
  for (; end < json.size(); ++end) {
    char c = json[end];
    if (c == '"' && (end == 0 || json[end - 1] != '\\')) quoted = !quoted;
    if (quoted) continue;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return json.substr(at, end - at);
}

class EndToEnd : public ::testing::Test {
 protected:
  // Starts the extension once no camera is listed any more (an extension that ended is
  // listed until this process has read the end of its connection), and waits for its camera.
  std::unique_ptr<Process> StartExtension(const std::string& errPath = "") {
    EXPECT_TRUE(WaitUntil([&] { return Cameras().empty(); }, 60.0)) << "the camera of an ended extension is still listed";
    auto extension = std::make_unique<Process>(PELLIX_TEST_EXTENSION, std::vector<std::string>{}, "", errPath);
    EXPECT_GT(extension->pid(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !Cameras().empty(); }, 60.0)) << "the camera never appeared";
    return extension;
  }
  std::vector<cam::CaptureDevice> Cameras() {
    return observer_->DiscoverCaptureDevices({cam::CaptureDeviceType::kExternal});
  }
  // The camera's source stream and device as this process sees them.
  void Locate(cam::ObjectID* device, cam::ObjectID* source) {
    cam::PropertyValue value;
    ASSERT_EQ(observer_->GetPropertyData(cam::kSystemObject, {cam::kPropertyDevices}, &value), cam::kNoError);
    ASSERT_EQ(value.AsObjectList()->size(), 1u);
    *device = value.AsObjectList()->front();
    ASSERT_EQ(observer_->GetPropertyData(*device, {cam::kPropertyStreams}, &value), cam::kNoError);
    *source = value.AsObjectList()->front();
  }
  std::string Text(cam::ObjectID object, const char (&code)[5]) {
    cam::PropertyValue value;
    if (observer_->GetPropertyData(object, {cam::FourCC(code)}, &value) != cam::kNoError || !value.AsString())
      return "<none>";
    return *value.AsString();
  }

  ScopedPlatformDirs dirs_;
  TempDir out_;
  std::unique_ptr<cam::CameraSystem> observer_ = std::make_unique<cam::CameraSystem>();
};

TEST_F(EndToEnd, AVideoApplicationSeesTheCameraAndItsOfflineFrames) {
  auto extension = StartExtension();
  struct stat st {};
  ASSERT_EQ(stat((dirs_.runtime() + "/camera").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the user's own processes reach the camera";

  cam::ObjectID device, source;
  Locate(&device, &source);
  EXPECT_EQ(Text(device, "vers"), PELLIX_TEST_EXTENSION_VERSION);
  std::mutex mu;
  std::vector<std::string> seen{Text(source, "clnt")};
  ASSERT_EQ(observer_->AddPropertyListener(source, {cam::FourCC("clnt")}, [&](cam::ObjectID, const auto&) {
    std::string now = Text(source, "clnt");
    std::lock_guard<std::mutex> lock(mu);
    if (seen.back() != now) seen.push_back(now);
  }, nullptr), cam::kNoError);

  const std::string report = out_.path() + "/report.json";
  Process viewer(PELLIX_TEST_VIDEOAPP, {"--json", "--frames", "10", "--seconds", "60", "--wait", "10"}, report);
  ASSERT_EQ(viewer.Wait(), 0);
  const std::string json = ReadFile(report);
  SCOPED_TRACE(json);
  EXPECT_EQ(Member(json, "camera"), "\"Pellix Camera\"");
  EXPECT_EQ(Member(json, "streams"),
            "[{\"name\":\"NordquillVirtualCamera.Video\",\"direction\":\"source\"},"
            "{\"name\":\"NordquillVirtualCamera.Video.Sink\",\"direction\":\"sink\"}]");
  // The frames keep coming (their pace, 30 a second, is the manual clock's to show, in
  // OfflineFrames; the machine's speed is the benchmark's).
  EXPECT_EQ(Member(json, "frames"), "10");
  EXPECT_EQ(Member(json, "sizes"), "[\"1280x720\"]");
  EXPECT_EQ(Member(json, "pixelFormats"), "[\"BGRA\"]");
  EXPECT_EQ(Member(json, "clientsBefore"), "\"0\"");
  EXPECT_EQ(Member(json, "clientsWhileStreaming"), "\"1\"");

  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.back() == "0" && seen.size() >= 3;
  }, 60.0));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "0"}));
}

TEST_F(EndToEnd, AViewerThatDiesLeavesTheStreamingClientList) {
  auto extension = StartExtension();
  cam::ObjectID device, source;
  Locate(&device, &source);
  Process viewer(PELLIX_TEST_VIDEOAPP, {"--seconds", "60", "--wait", "10"}, out_.path() + "/out.txt");
  ASSERT_TRUE(WaitUntil([&] { return Text(source, "clnt") == "1"; }, 60.0));
  viewer.Signal(SIGKILL);
  viewer.Wait();
  EXPECT_TRUE(WaitUntil([&] { return Text(source, "clnt") == "0"; }, 60.0));
}

TEST_F(EndToEnd, TheExtensionStopsCleanlyAndItsOfflineImageOutlivesIt) {
  std::string firstID;
  {
    auto extension = StartExtension();
    firstID = Cameras().front().uniqueID;
    cam::ObjectID device, source;
    Locate(&device, &source);
    ASSERT_EQ(observer_->SetPropertyData(source, {cam::FourCC("ofim")}, DataURL(SolidImage(64, 48, 250, 128, 5, 255))),
              cam::kNoError);
    extension->Signal(SIGTERM);
    EXPECT_EQ(extension->Wait(), 0);
  }
  // Gone from the list once this process has read the end of the connection.
  EXPECT_TRUE(WaitUntil([&] { return Cameras().empty(); }, 60.0)) << "the camera of the ended extension is still listed";
  struct stat st {};
  EXPECT_NE(stat((dirs_.runtime() + "/camera/Q4W7N2X9KB.com.nordquill.oculet.extension.sock").c_str(), &st), 0)
      << "the service withdrew its socket";

  auto extension = StartExtension();
  EXPECT_NE(Cameras().front().uniqueID, firstID) << "a new identifier at every start";
  const std::string png = out_.path() + "/frame.png";
  Process viewer(PELLIX_TEST_VIDEOAPP, {"--frames", "1", "--seconds", "10", "--png", png}, out_.path() + "/out.txt");
  ASSERT_EQ(viewer.Wait(), 0);
  std::ifstream in(png, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::imaging::BitmapImage frame;
  ASSERT_EQ(platform::imaging::DecodeImage(bytes.data(), bytes.size(), 0, &frame), platform::imaging::DecodeResult::kOk);
  ASSERT_EQ(frame.width, 1280);
  auto rgba = [&](int x, int y) {
    const uint8_t* p = &frame.rgba[(static_cast<size_t>(y) * frame.width + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(rgba(0, 719), (std::array<uint8_t, 4>{250, 128, 5, 255}));
  EXPECT_EQ(rgba(63, 672), (std::array<uint8_t, 4>{250, 128, 5, 255}));
  EXPECT_EQ(rgba(64, 719), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(rgba(0, 671), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

// An offline image answered true is on disk however the process ends after the answer:
// a stop (SIGTERM) at once lets the save finish first; a kill (SIGKILL) while it saves
// leaves the image before it or the new one in the defaults, never a broken file.
TEST_F(EndToEnd, AnAnsweredOfflineImageOutlivesAStopAtOnceAndAKillLeavesTheOldOrTheNew) {
  platform::foundation::UserDefaults defaults("com.nordquill.oculet.extension");
  // The width of the stored image; 0 when there is none or it does not decode.
  auto stored = [&](platform::imaging::BitmapImage* image = nullptr) {
    auto data = defaults.DataForKey("offline_image");
    platform::imaging::BitmapImage decoded;
    if (!data || platform::imaging::DecodeImage(data->data(), data->size(), 0, &decoded) !=
                     platform::imaging::DecodeResult::kOk)
      return 0;
    if (image) *image = decoded;
    return decoded.width;
  };
  // Noise: slow to encode as PNG, so its save takes a while.
  platform::imaging::BitmapImage noise = SolidImage(1536, 1024, 0, 0, 0, 255);
  uint32_t seed = 11;
  for (size_t i = 0; i < noise.rgba.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) noise.rgba[i + ch] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const std::string newer = DataURL(noise);
  const std::string older = DataURL(SolidImage(40, 30, 200, 100, 50, 255));
  auto write = [&](const std::string& text) {
    cam::ObjectID device, source;
    Locate(&device, &source);
    return observer_->SetPropertyData(source, {cam::FourCC("ofim")}, text);
  };

  {
    auto extension = StartExtension();
    ASSERT_EQ(write(newer), cam::kNoError);
    extension->Signal(SIGTERM);
    EXPECT_EQ(extension->Wait(), 0);
    platform::imaging::BitmapImage back;
    ASSERT_EQ(stored(&back), 1536) << "the stop waited for the save";
    EXPECT_EQ(back.rgba, noise.rgba);
  }

  // Killed at once, as soon as the new defaults file is being written beside the old one,
  // and once the save is under way for a while.
  const std::string folder = defaults.Path().substr(0, defaults.Path().rfind('/'));
  const std::string temporary = defaults.Path().substr(folder.size() + 1) + ".tmp.";
  auto writing = [&] {
    bool found = false;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) found = found || std::string(e->d_name).rfind(temporary, 0) == 0;
      closedir(d);
    }
    return found;
  };
  for (const char* when : {"at once", "while writing", "a while after"}) {
    SCOPED_TRACE(when);
    auto extension = StartExtension();
    ASSERT_EQ(write(older), cam::kNoError);
    ASSERT_TRUE(WaitUntil([&] { return stored() == 40; }, 60.0)) << "the older image was never saved";
    ASSERT_EQ(write(newer), cam::kNoError);
    if (std::string(when) == "while writing") {
      WaitUntil([&] { return writing(); }, 10.0);  // missed when the write was quicker than the look
    } else if (std::string(when) == "a while after") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    extension->Signal(SIGKILL);
    extension->Wait();
    ASSERT_TRUE(WaitUntil([&] { return Cameras().empty(); }, 60.0)) << "the killed camera is still listed";
    const int width = stored();
    EXPECT_TRUE(width == 40 || width == 1536) << "stored: " << width;
  }
}

// The camera's own process stopped (SIGSTOP) for longer than a client may take is no
// time its clients failed to answer in: a sink writer that answers the request for a buffer
// once the camera runs again keeps its connection, and so does a connection that says its
// hello then.
TEST_F(EndToEnd, ClientsAreNotBlamedForTimeTheCameraProcessWasStopped) {
  const std::string log = out_.path() + "/extension.log";
  auto extension = StartExtension(log);
  RawClient writer;
  ASSERT_TRUE(writer.Join());
  ASSERT_EQ(writer.Call(wire::kOpStart, writer.sink()), cam::kNoError);
  uint64_t request = 0;
  ASSERT_TRUE(writer.NextConsumeRequest(&request)) << "the camera never asked for a buffer";
  RawClient late;
  ASSERT_TRUE(late.Connect());
  // A round trip after the connect: the camera has taken the late connection in.
  ASSERT_EQ(writer.Call(wire::kOpStart, writer.sink()), cam::kNoError);

  extension->Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return extension->Stopped(); }, 60.0)) << "the camera's threads never all stopped";
  std::this_thread::sleep_for(std::chrono::seconds(6));  // longer than the 5 s a client has
  ASSERT_TRUE(extension->Stopped()) << "something else let the camera go on";
  extension->Signal(SIGCONT);
  ASSERT_TRUE(WaitUntil([&] { return extension->Running(); }, 60.0)) << "the camera never went on";
  ASSERT_TRUE(late.Hello());
  ASSERT_TRUE(writer.AnswerWithoutBuffer(request));

  // The camera goes on with both: it asks the writer for its next buffer and welcomes the other.
  uint64_t next = 0;
  EXPECT_TRUE(writer.NextConsumeRequest(&next)) << "the writer was let go";
  EXPECT_TRUE(late.Welcome()) << "the late connection was let go";
  EXPECT_EQ(writer.Call(wire::kOpStop, writer.sink()), cam::kNoError);
  extension->Signal(SIGTERM);
  EXPECT_EQ(extension->Wait(), 0);
  const std::string logged = ReadFile(log);
  EXPECT_EQ(logged.find("did not answer a request for a buffer"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("said no hello"), std::string::npos) << logged;
}

TEST_F(EndToEnd, ASecondInstanceOfTheServiceIsRefused) {
  auto extension = StartExtension();
  Process second(PELLIX_TEST_EXTENSION, {}, out_.path() + "/second.txt");
  EXPECT_NE(second.Wait(), 0);
  EXPECT_EQ(Cameras().size(), 1u);
}

}  // namespace
}  // namespace camera_test
