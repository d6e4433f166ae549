// Images for runtimes without image input: staged as private files for the turn, named in the
// prompt by path and digest, and removed again; the bound of staged images, the checks of the
// written files and the removal that never touches what is not its own.
#include "acp/supervisor/image_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp/supervisor/supervisor_testing.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/path.h"

namespace darovidiz::acp {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;

constexpr std::string_view kPNG = "iVBORw0KGgoAAAANSUhEUg==";
constexpr std::string_view kJPEG = "/9j/4AAQSkZJRgAB";
const std::string kJoined =
    "acp: invalid user attachments\nacp: selected image path reference could not be prepared";

Attachment Image(std::string name, std::string_view mime, std::string_view data) {
  return Attachment{"image", std::move(name), std::string(mime), std::string(data), ""};
}

std::vector<Attachment> Images(int n) {
  std::vector<Attachment> out;
  for (int i = 0; i < n; ++i) out.push_back(Image("shot.png", "image/png", kPNG));
  return out;
}

// The staging directories under a temporary directory.
std::vector<std::string> StagingDirs(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.path().filename().string().rfind(kImagePathDirPrefix, 0) == 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Staging under a temporary directory of the test's own.
class ImageStagingTest : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ASSERT_EQ(::setenv("TMPDIR", staging_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::vector<std::string> Dirs() { return StagingDirs(staging_.path()); }

  testutil::TempDir staging_;
  std::optional<std::string> old_tmpdir_;
  const int conn_ = 0;  // the connection the sets are staged for
  std::function<bool()> open_ = [] { return true; };
};

TEST_F(ImageStagingTest, TextPNGAndJPEGReachTheAgentAsPrivateFilesRemovedAfterTheTurn) {
  const Route route = RouteOf(Spec(R"({"methods":{"session/prompt":{
      "actions":[{"recordPromptFiles":true}],"result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Look at these";
  req.attachments = {Attachment{"text", "notes.txt", "", "", "see the shots"},
                     Image("before<after>.png", "image/png", kPNG),
                     Image("photo.jpg", "image/jpeg", kJPEG)};
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.result.outcome, "completed");

  std::vector<canonical::Value> prompts = RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const auto blocks = prompts[0].AsObject().Find("prompt")->AsArray();
  std::vector<std::string> texts;
  for (const canonical::Value& b : blocks) {
    EXPECT_EQ(b.AsObject().Find("type")->AsString(), "text");
    texts.emplace_back(b.AsObject().Find("text")->AsString());
  }
  ASSERT_EQ(texts.size(), 4u);  // the prompt, then the attachments in order
  EXPECT_EQ(texts[1], "User-selected attachment: notes.txt\nsee the shots");
  const struct {
    std::string_view data, name, file, mime;
  } want[] = {{kPNG, "before<after>.png", "image-2.png", "image/png"},
              {kJPEG, "photo.jpg", "image-3.jpg", "image/jpeg"}};
  std::string dir;
  for (int i = 0; i < 2; ++i) {
    const std::string& text = texts[2 + i];
    const std::string head = "User-selected attachment: " + std::string(want[i].name) + "\n";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string body = text.substr(head.size());
    EXPECT_EQ(kImagePathPreamble.size(), 323u);
    ASSERT_EQ(body.rfind(kImagePathPreamble, 0), 0u) << body;
    const std::string json = body.substr(kImagePathPreamble.size());
    auto ref = canonical::DecodeLenient(json);
    ASSERT_TRUE(ref && ref->IsObject()) << json;
    const std::string path(ref->AsObject().Find("path")->AsString());
    if (i == 0) dir = fs::Dir(path);
    EXPECT_EQ(fs::Dir(path), dir);
    EXPECT_EQ(fs::Base(path), want[i].file);
    EXPECT_EQ(fs::Base(dir).rfind(kImagePathDirPrefix, 0), 0u) << dir;
    const std::string sha =
        platform::crypto::SHA256Hex(platform::crypto::Base64Decode(want[i].data).value());
    const std::string escaped = i == 0 ? "before\\u003cafter\\u003e.png" : "photo.jpg";
    EXPECT_EQ(json, "{\"name\":\"" + escaped + "\",\"path\":\"" + path + "\",\"mime_type\":\"" +
                        std::string(want[i].mime) + "\",\"sha256\":\"" + sha + "\"}");
  }
  // What the agent found on disk during the turn, hashed by the agent itself.
  std::vector<canonical::Value> found;
  for (const canonical::Value& v : Record()) {
    if (const canonical::Value* f = v.AsObject().Find("promptFile")) found.push_back(*f);
  }
  ASSERT_EQ(found.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto f = found[i].AsObject();
    ASSERT_EQ(f.Find("missing"), nullptr);
    EXPECT_EQ(f.Find("mode")->AsFloat(), 0600);
    EXPECT_EQ(f.Find("dirMode")->AsFloat(), 0700);
    const std::string bytes = platform::crypto::Base64Decode(want[i].data).value();
    EXPECT_EQ(f.Find("size")->AsFloat(), static_cast<double>(bytes.size()));
    EXPECT_EQ(f.Find("sha256")->AsString(), platform::crypto::SHA256Hex(bytes));
  }
  // Gone with the turn.
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  EXPECT_TRUE(Dirs().empty());
  EXPECT_EQ((*sup)->StagedImageCount(), 0);
}

TEST_F(ImageStagingTest, AnAgentWithImageInputGetsTheImagesAndNothingIsWritten) {
  const Route route = RouteOf(Spec(R"({"methods":{"initialize":{"result":{"protocolVersion":1,
      "agentCapabilities":{"promptCapabilities":{"image":true}}}},
      "session/prompt":{"actions":[{"recordPromptFiles":true}],
        "result":{"stopReason":"end_turn"}}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Look";
  req.attachments = {Image("a.png", "image/png", kPNG)};
  SubmitOutcome out = (*sup)->Submit(sync::Background(), req);
  ASSERT_FALSE(out.error) << out.error->Message();
  std::vector<canonical::Value> prompts = RequestParams("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const auto blocks = prompts[0].AsObject().Find("prompt")->AsArray();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].AsObject().Find("type")->AsString(), "image");
  EXPECT_EQ(blocks[1].AsObject().Find("data")->AsString(), kPNG);
  EXPECT_TRUE(Dirs().empty());
}

// A turn whose outcome is unknown (its deadline passed with the prompt unanswered) leaves no file
// behind and nothing charged: time-outs cannot fill the bound.
TEST_F(ImageStagingTest, AnUnknownTurnReleasesItsImagesWhenItsTaskEnds) {
  const Route route = RouteOf(Spec(
      R"({"methods":{"session/prompt":{"actions":[{"recordPromptFiles":true}],"noAnswer":true}}})"));
  auto sup = Supervisor::New({});
  ASSERT_TRUE(sup.has_value());
  SubmitRequest req;
  req.turn_key = "turn-1";
  req.route = route;
  req.prompt = "Look";
  req.attachments = {Image("a.png", "image/png", kPNG)};
  // The caller gives up once the agent has seen the file; the prompt is never answered.
  auto [ctx, give_up] = sync::WithCancel(sync::Background());
  std::thread waiter([&, give_up = give_up] {
    for (int i = 0; i < 6000; ++i) {
      for (const canonical::Value& v : Record()) {
        if (v.AsObject().Find("promptFile") != nullptr) return give_up();
      }
      std::this_thread::sleep_for(10ms);
    }
    give_up();
  });
  SubmitOutcome out = (*sup)->Submit(ctx, req);
  waiter.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.result.outcome, "unknown");
  bool seen = false;
  for (const canonical::Value& v : Record()) {
    if (const canonical::Value* f = v.AsObject().Find("promptFile")) {
      seen = f->AsObject().Find("missing") == nullptr;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(Dirs().empty());
  EXPECT_EQ((*sup)->StagedImageCount(), 0);
}

TEST_F(ImageStagingTest, AtMost128ImagesAreStagedAtOnce) {
  ImagePathRegistry reg(nullptr);
  std::vector<std::shared_ptr<StagedImagePaths>> held;
  for (int i = 0; i < 31; ++i) {  // 124 images
    auto s = reg.Stage(&conn_, open_, Images(4));
    ASSERT_TRUE(s) << s.error().Message();
    held.push_back(s->set);
  }
  EXPECT_EQ(reg.Count(), 124);
  auto five = reg.Stage(&conn_, open_, Images(5));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), kJoined);
  EXPECT_TRUE(errors::Is(five.error(), kErrInvalidAttachments));
  EXPECT_TRUE(errors::Is(five.error(), kErrImagePathUnprepared));
  EXPECT_EQ(Dirs().size(), 31u);  // nothing made for the refused turn
  EXPECT_EQ(reg.Count(), 124);
  auto four = reg.Stage(&conn_, open_, Images(4));
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(reg.Count(), 128);
  held.push_back(four->set);
  for (const auto& s : held) reg.Release(s);
  EXPECT_EQ(reg.Count(), 0);
  EXPECT_TRUE(Dirs().empty());
}

TEST_F(ImageStagingTest, AClosedConnectionAndTextOnlyTurnsStageNothing) {
  ImagePathRegistry reg(nullptr);
  auto closed = reg.Stage(
      &conn_, [] { return false; }, Images(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), kJoined);
  const std::vector<Attachment> text{Attachment{"text", "a", "", "", "x"}};
  auto plain = reg.Stage(&conn_, open_, text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->set, nullptr);
  EXPECT_EQ(plain->attachments.size(), 1u);
  EXPECT_EQ(plain->attachments[0].text, "x");
  EXPECT_TRUE(Dirs().empty());
  EXPECT_EQ(reg.Count(), 0);
}

// A staged file changed after it was written fails the staging, and the directory goes.
TEST_F(ImageStagingTest, AFileChangedBeforeTheCheckFailsTheStaging) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"other bytes of the same size",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('X');
       }},
      {"one byte more", [](const std::string& path) { std::ofstream(path, std::ios::app) << "X"; }},
      {"replaced by another file of the same bytes",
       [this](const std::string& path) {
         // The first file is kept elsewhere, so that the new one cannot take over its inode.
         const std::string bytes = platform::crypto::Base64Decode(kPNG).value();
         ASSERT_EQ(::rename(path.c_str(), staging_.Join("kept").c_str()), 0);
         std::ofstream(path, std::ios::binary) << bytes;
       }},
      {"replaced by a link",
       [](const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         ASSERT_EQ(::unlink((path + ".real").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePathRegistry reg(nullptr);
    reg.before_verify = [&](const StagedImagePaths& set) {
      c.change(fs::Join(set.dir, set.files.back().name));
    };
    auto s = reg.Stage(&conn_, open_, Images(2));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), kJoined);
    EXPECT_EQ(reg.Count(), 0);
    EXPECT_TRUE(Dirs().empty());
  }
}

// Removal that fails (something else was put into the directory) keeps the set charged, warns
// once however often it is tried, and succeeds later once the directory can go.
TEST_F(ImageStagingTest, AnUndeletableDirectoryWarnsOnceAndStaysCharged) {
  LogLines lines;
  auto log = runtimediag::Log::New(lines.Writer());
  ImagePathRegistry reg(log.get());
  auto s = reg.Stage(&conn_, open_, Images(3));
  ASSERT_TRUE(s) << s.error().Message();
  const std::string dir = s->set->dir;
  std::ofstream(dir + "/planted") << "x";
  reg.Release(s->set);
  reg.Release(s->set);
  Status closed = reg.ReleaseConnection(&conn_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "acp: temporary image cleanup is incomplete");
  reg.RetryStopped();
  EXPECT_EQ(reg.Count(), 3);
  // The staged files themselves are gone; only the planted one keeps the directory.
  EXPECT_NE(::access((dir + "/image-1.png").c_str(), F_OK), 0);
  EXPECT_EQ(::access(dir.c_str(), F_OK), 0);
  runtimediag::Close(log.get());
  const std::vector<std::string> codes = lines.Member(runtimediag::kLinePrefix, "code");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "acp_image_path_cleanup_pending"), 1);
  EXPECT_EQ(lines.Member(runtimediag::kLinePrefix, "error_message"),
            std::vector<std::string>{"Temporary attachment cleanup is pending."});

  ASSERT_EQ(::unlink((dir + "/planted").c_str()), 0);
  reg.RetryStopped();
  EXPECT_EQ(reg.Count(), 0);
  EXPECT_TRUE(Dirs().empty());
}

// A different directory now at the staging path is never removed; the moved one loses its
// files through the handle that followed it.
TEST_F(ImageStagingTest, ASwappedDirectoryIsLeftAlone) {
  ImagePathRegistry reg(nullptr);
  auto s = reg.Stage(&conn_, open_, Images(1));
  ASSERT_TRUE(s) << s.error().Message();
  const std::string dir = s->set->dir;
  const std::string moved = staging_.Join("moved");
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  reg.Release(s->set);
  EXPECT_EQ(::access(dir.c_str(), F_OK), 0);
  EXPECT_NE(::access((moved + "/image-1.png").c_str(), F_OK), 0);
  EXPECT_EQ(reg.Count(), 1);
  // Once the path names nothing, the set is done with.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  reg.Release(s->set);
  EXPECT_EQ(reg.Count(), 0);
  EXPECT_EQ(::access(moved.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace darovidiz::acp
