// The audio stand-in's files in the runtime folder, as a careless or hostile process
// of the same user may leave them: capture headers that promise more than the file
// holds, client files of recorders that were killed, links where the stand-in's own
// files belong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <coreaudio_standin.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vocalet_mac.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using coreaudio_standin::CaptureReader;

const char kMic[] = "NordquillMic";

// The capture file's header as the stand-in lays it out; the data area follows at 4 KiB.
struct CaptureHeader {
  char magic[8];
  uint32_t headerBytes, dataBytes, formatSeq, format, rate, channels, bytesPerFrame, capacityFrames;
  uint64_t writtenFrames;
  int64_t lastWriteNs;
};
constexpr size_t kHeaderBytes = 4096, kDataBytes = 4u << 20;
constexpr uint32_t kS16 = 1, kFlt = 4;  // format codes of packed s16 and flt

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// The one entry of a folder whose name ends in suffix, as a full path.
std::string OnlyEntry(const std::string& dir, const std::string& suffix = "") {
  std::string found;
  for (const auto& name : Entries(dir))
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_TRUE(found.empty()) << "more than one entry in " << dir;
      found = dir + "/" + name;
    }
  EXPECT_FALSE(found.empty()) << "nothing in " << dir;
  return found;
}

// The device's capture file, mapped to be written as another process would.
class CaptureFile {
 public:
  explicit CaptureFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    map_ = mmap(nullptr, kHeaderBytes + kDataBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(map_, MAP_FAILED) << path;
  }
  ~CaptureFile() { munmap(map_, kHeaderBytes + kDataBytes); }
  CaptureHeader& h() { return *static_cast<CaptureHeader*>(map_); }

  // Writes a format the way the writer does: odd sequence while changing, even after.
  void SetFormat(uint32_t format, uint32_t rate, uint32_t channels, uint32_t bytesPerFrame, uint32_t capacity,
                 uint64_t written) {
    uint32_t seq = h().formatSeq;
    h().formatSeq = seq | 1;
    h().format = format;
    h().rate = rate;
    h().channels = channels;
    h().bytesPerFrame = bytesPerFrame;
    h().capacityFrames = capacity;
    h().writtenFrames = written;
    h().formatSeq = (seq | 1) + 1;
  }

 private:
  void* map_ = MAP_FAILED;
};

std::string CaptureDir(const Runtime& runtime) { return runtime.path() + "/coreaudio/capture"; }

// Has the stand-in create the device's capture file (nothing rendered yet); its path.
std::string CreateCapture(const Runtime& runtime) {
  CaptureReader creator;
  std::string error;
  EXPECT_TRUE(creator.Open(kMic, error)) << error;
  return OnlyEntry(CaptureDir(runtime), ".pcm");
}

// micrecorder with the given options as a child process, its output thrown away;
// killed and reaped at the end of the scope if it still runs.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string> args) {
    args.insert(args.begin(), PELLIX_TEST_MICRECORDER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Recorder() { Kill(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool Started() const { return pid_ > 0; }
  // Its wait status once it has ended by itself; nothing while it runs.
  std::optional<int> Ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// ---- capture headers --------------------------------------------------------------------------------

struct HeaderRow {
  const char* what;
  uint32_t format, rate, channels, bytesPerFrame, capacity;
  bool valid;
};
const HeaderRow kHeaders[] = {
    {"s16 stereo, the whole area", kS16, 48000, 2, 4, kDataBytes / 4, true},
    {"no capacity", kS16, 48000, 2, 4, 0, false},
    {"a frame of 1 MiB", kS16, 48000, 2, 1u << 20, kDataBytes / 4, false},
    {"a frame of 1 MiB that would fit", kS16, 48000, 2, 1u << 20, 4, false},
    {"one frame more than the area", kS16, 48000, 2, 4, kDataBytes / 4 + 1, false},
    {"a size past 32 bits", kFlt, 48000, 2, 8, 0x20000001, false},
    {"no channels", kS16, 48000, 0, 0, kDataBytes / 4, false},
    {"an unknown format", 9, 48000, 2, 4, kDataBytes / 4, false},
    {"no rate", kS16, 0, 2, 4, kDataBytes / 4, false},
};

TEST(CaptureHeader, AFormatWhoseFramesDoNotFitTheFileIsNoFormat) {
  Runtime runtime;
  CaptureFile file(CreateCapture(runtime));
  std::string error;
  for (const auto& row : kHeaders) {
    SCOPED_TRACE(row.what);
    file.h().formatSeq = 0;  // nothing rendered yet: a new reader reads the first format from its start
    CaptureReader reader;
    ASSERT_TRUE(reader.Open(kMic, error)) << error;
    file.SetFormat(row.format, row.rate, row.channels, row.bytesPerFrame, row.capacity, 10);
    std::vector<uint8_t> out;
    size_t frames = 0;
    uint64_t lost = 0;
    auto status = reader.Read(out, 1 << 20, frames, lost);
    if (!row.valid) {
      EXPECT_EQ(status, CaptureReader::Status::NoFormatYet);
      EXPECT_EQ(frames, 0u);
      // A sound format written afterwards is taken, from its start.
      file.SetFormat(kS16, 48000, 2, 4, kDataBytes / 4, 3);
      status = reader.Read(out, 1 << 20, frames, lost);
    }
    EXPECT_EQ(status, CaptureReader::Status::Ok);
    EXPECT_EQ(frames, row.valid ? 10u : 3u);
    EXPECT_EQ(reader.Format().bytesPerFrame, 4u);
  }
}

TEST(CaptureHeader, TheReaderKeepsTheGeometryItAdopted) {
  Runtime runtime;
  CaptureFile file(CreateCapture(runtime));
  CaptureReader reader;
  std::string error;
  ASSERT_TRUE(reader.Open(kMic, error)) << error;
  file.SetFormat(kS16, 48000, 2, 4, kDataBytes / 4, 10);
  std::vector<uint8_t> out;
  size_t frames = 0;
  uint64_t lost = 0;
  ASSERT_EQ(reader.Read(out, 1 << 20, frames, lost), CaptureReader::Status::Ok);
  // Changed behind the format sequence's back.
  file.h().capacityFrames = 0;
  file.h().bytesPerFrame = 1u << 20;
  file.h().writtenFrames = 15;
  out.clear();
  EXPECT_EQ(reader.Read(out, 1 << 20, frames, lost), CaptureReader::Status::Ok);
  EXPECT_EQ(frames, 5u);
  EXPECT_EQ(out.size(), 20u);
  file.h().writtenFrames = ~0ull;
  EXPECT_EQ(reader.Read(out, 8, frames, lost), CaptureReader::Status::Ok);
  EXPECT_EQ(frames, 8u) << "no more than asked for";
}

TEST(CaptureHeader, TheRecorderWaitsOutABadHeaderInsteadOfCrashing) {
  Runtime runtime;
  CaptureFile file(CreateCapture(runtime));
  for (const auto& row : kHeaders) {
    if (row.valid) continue;
    SCOPED_TRACE(row.what);
    file.SetFormat(row.format, row.rate, row.channels, row.bytesPerFrame, row.capacity, 100);
    Recorder recorder({"--frames", "10", "--timeout", "1", "--json"});
    ASSERT_TRUE(recorder.Started()) << "cannot run " << PELLIX_TEST_MICRECORDER;
    // Frames keep coming, as from a device that renders, until the recorder gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<int> status;
    while (!(status = recorder.Ended()) && std::chrono::steady_clock::now() < deadline) {
      file.h().writtenFrames += 50;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status) << "the recorder still waits 60 s after its own 1 s limit";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 2) << "timed out without a format";
  }
}

// ---- client files -----------------------------------------------------------------------------------

TEST(ClientFiles, ThoseLeftByKilledRecordersAreRemovedAndLiveOnesKept) {
  Runtime runtime;
  Recorder first({"--frames", "1000000000", "--timeout", "300"});
  ASSERT_TRUE(first.Started()) << "cannot run " << PELLIX_TEST_MICRECORDER;
  ASSERT_TRUE(WaitFor([] { return coreaudio_standin::CountRegisteredClients(kMic) == 1; }))
      << "the first recorder to register";
  first.Kill();
  std::string dir = OnlyEntry(runtime.path() + "/coreaudio/clients");
  ASSERT_EQ(Entries(dir).size(), 1u) << "the killed recorder's file is left";

  // Never locked, under the id of a live process (this one): stale all the same.
  std::ofstream(dir + "/" + std::to_string(getpid()) + "-999999") << "";
  coreaudio_standin::ClientRegistration live;
  std::string error;
  ASSERT_TRUE(live.Register(kMic, error)) << error;
  EXPECT_EQ(Entries(dir).size(), 1u) << "registering cleared what dead clients left";
  EXPECT_EQ(coreaudio_standin::CountRegisteredClients(kMic), 1);

  Recorder second({"--frames", "1000000000", "--timeout", "300"});
  ASSERT_TRUE(second.Started()) << "cannot run " << PELLIX_TEST_MICRECORDER;
  ASSERT_TRUE(WaitFor([] { return coreaudio_standin::CountRegisteredClients(kMic) == 2; }))
      << "the second recorder to register";
  second.Kill();
  EXPECT_EQ(coreaudio_standin::CountRegisteredClients(kMic), 1);
  EXPECT_EQ(Entries(dir).size(), 1u) << "counting cleared the second recorder's file, kept the live one";
  live.Unregister();
  EXPECT_TRUE(Entries(dir).empty());
}

// Clients registering and counting from many threads at once: no live client is ever
// taken for a stale one.
TEST(ClientFiles, ALiveClientIsNeverRemoved) {
  Runtime runtime;
  constexpr int kThreads = 4, kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        coreaudio_standin::ClientRegistration client;
        std::string error;
        if (!client.Register(kMic, error)) ++failures;
        if (coreaudio_standin::CountRegisteredClients(kMic) < 1) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(coreaudio_standin::CountRegisteredClients(kMic), 0);
}

// ---- links in place of the stand-in's files ---------------------------------------------------------

TEST(PlantedLinks, ACaptureFileLinkIsRefused) {
  Runtime runtime;
  std::string error, victim = runtime.path() + "/victim";
  std::string capture = CreateCapture(runtime);
  ASSERT_EQ(unlink(capture.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), capture.c_str()), 0);
  CaptureReader reader;
  EXPECT_FALSE(reader.Open(kMic, error));
  EXPECT_EQ(error, "refusing " + capture + ": it is a symbolic link, which is not followed");
  EXPECT_FALSE(fs::exists(victim));
}

TEST(PlantedLinks, ALockFileLinkKeepsTheDeviceFromWritingItsCapture) {
  Runtime runtime;
  coreaudio_standin::DeviceDescription d;
  d.name = kMic;
  d.stepped = true;
  std::string error, victim = runtime.path() + "/victim";
  ASSERT_TRUE(coreaudio_standin::WriteDevicesFile({d}, error)) << error;
  CaptureReader reader;
  ASSERT_TRUE(reader.Open(kMic, error)) << error;
  std::string capture = OnlyEntry(CaptureDir(runtime), ".pcm");
  std::string lock = capture.substr(0, capture.size() - 4) + ".lock";
  ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);

  // The device cannot keep what this process would render: the unit does not start.
  testing::internal::CaptureStderr();
  VocaletMac mic;
  Vocalet::Format format{"s16", 48000, 3};
  ASSERT_TRUE(mic.ConnectToMicrophone(kMic, error)) << error;
  EXPECT_FALSE(mic.InitMicrophoneInput(format, error));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Failed to start Audio Unit. The audio hardware is not running.");
  EXPECT_FALSE(mic.GetMicrophoneRunning(error));
  EXPECT_NE(log.find("refusing " + lock + ": it is a symbolic link, which is not followed"), std::string::npos)
      << log;
  EXPECT_FALSE(coreaudio_standin::StepDevice(kMic, 2, std::chrono::milliseconds(100)));
  std::vector<uint8_t> out;
  size_t frames = 0;
  uint64_t lost = 0;
  EXPECT_EQ(reader.Read(out, 1 << 20, frames, lost), CaptureReader::Status::NoFormatYet);
  EXPECT_FALSE(fs::exists(victim));
}

TEST(PlantedLinks, AClientFileLinkIsRefused) {
  Runtime runtime;
  std::string error, victim = runtime.path() + "/victim";
  coreaudio_standin::ClientRegistration client;
  ASSERT_TRUE(client.Register(kMic, error)) << error;
  std::string dir = OnlyEntry(runtime.path() + "/coreaudio/clients");
  std::string name = fs::path(OnlyEntry(dir)).filename().string();  // "<pid>-<n>"
  client.Unregister();
  // Links under the names the next registrations of this process take.
  std::string prefix = name.substr(0, name.find('-') + 1);
  unsigned next = unsigned(std::stoul(name.substr(name.find('-') + 1))) + 1;
  for (unsigned n = next; n < next + 32; ++n)
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + prefix + std::to_string(n)).c_str()), 0);
  EXPECT_FALSE(client.Register(kMic, error));
  EXPECT_NE(error.find(": it is a symbolic link, which is not followed"), std::string::npos) << error;
  EXPECT_EQ(error.find("cannot register with NordquillMic: refusing " + dir + "/"), 0u) << error;
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(coreaudio_standin::CountRegisteredClients(kMic), 0);
}

TEST(PlantedFiles, ACaptureFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner takes root";
  Runtime runtime;
  std::string error, capture = CreateCapture(runtime);
  ASSERT_EQ(chown(capture.c_str(), 65534, 65534), 0);
  CaptureReader reader;
  EXPECT_FALSE(reader.Open(kMic, error));
  EXPECT_EQ(error, "refusing " + capture + ": it belongs to another user (uid 65534)");
}

}  // namespace
