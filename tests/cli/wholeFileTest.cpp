// Result files are written whole or not at all: a write that fails (a full
// disk, tried with a limit on the size of files) leaves the previous file as
// it was and no other file behind, and says the system's reason.
#include "fileErrors.h"
#include "inProcessRun.h"
#include "programRun.h"
#include "wholeFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using saahost::clitest::freshFolder;
using testsupport::shellQuoted;

std::string contentsOf(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> namesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

std::string program(const std::string &arguments, const fs::path &work) {
    return "cd " + shellQuoted(work.string()) + " && SI_NO_ENVELOP_OPTIM=1 " + shellQuoted(CLI_TEST_PROGRAM) + " " +
           arguments;
}

// Each output of a run, and the preview's picture, on its own: a first run
// writes the file whole, a second run that cannot write more than half of it
// fails with exit code 7 and the reason, and the first file stays as it was.
TEST(WholeFiles, AWriteCutShortLeavesThePreviousFileWhole) {
    const struct {
        const char *arguments;
        const char *file;  // in the work folder
    } cases[] = {
        {"run tentacle.json --out out --frames 1:3 --obj", "out/tentacle_0001.obj"},
        {"run tentacle.json --frames 1:3 --save saved.json", "saved.json"},
        {"run tentacle.json --frames 1:3 --report report.csv", "report.csv"},
        {"run tentacle.json --out out --frames 1:3 --pc2", "out/tentacle_tentacle.pc2"},
        {"run tentacle.json --out out --frames 1:3", "out/tentacle.glb"},
        {"preview --out falloff.png", "falloff.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const fs::path work = freshFolder("whole", "cut");
        fs::copy(CLI_TEST_EXAMPLES "/tentacle.json", work);
        fs::copy(CLI_TEST_EXAMPLES "/tentacle.obj", work);
        const testsupport::ProgramOutcome first = testsupport::runShell(program(c.arguments, work));
        ASSERT_EQ(first.code, 0) << first.output;
        const std::string whole = contentsOf(work / c.file);
        ASSERT_GT(whole.size(), 1000u);
        const std::set<std::string> names = namesIn(work);

        const testsupport::ProgramOutcome cut =
            testsupport::runShellWithFileSizeLimit(program(c.arguments, work), whole.size() / 2);
        EXPECT_EQ(cut.code, 7) << cut.output;
        const std::string verb = std::string(c.file) == "saved.json" ? "cannot save " : "cannot write ";
        EXPECT_NE(cut.output.find("error: " + verb + c.file + ": File too large\n"), std::string::npos) << cut.output;
        EXPECT_TRUE(contentsOf(work / c.file) == whole) << "the previous file changed";
        EXPECT_EQ(namesIn(work), names);
    }
}

// The temporary file is made under a name of its own: a user's file named
// like the target with ".part" after it is neither read, nor cut, nor removed.
TEST(WholeFiles, TheTemporaryFileTakesNoUsersFile) {
    const fs::path work = freshFolder("whole", "part");
    fs::copy(CLI_TEST_EXAMPLES "/tentacle.json", work);
    fs::copy(CLI_TEST_EXAMPLES "/tentacle.obj", work);
    for (const char *name : {"saved.json.part", "out/tentacle.glb.part"}) {
        fs::create_directories((work / name).parent_path());
        std::ofstream(work / name) << "the user's own\n";
    }
    const testsupport::ProgramOutcome r =
        testsupport::runShell(program("run tentacle.json --frames 1:2 --out out --save saved.json", work));
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(contentsOf(work / "saved.json.part"), "the user's own\n");
    EXPECT_EQ(contentsOf(work / "out/tentacle.glb.part"), "the user's own\n");
    EXPECT_EQ(namesIn(work), (std::set<std::string>{"tentacle.json", "tentacle.obj", "saved.json", "saved.json.part",
                                                     "out", "out/tentacle.glb", "out/tentacle.glb.part"}));
}

// What the writer refuses before it writes, with the system's words; the
// target and its folder are left as they were.
TEST(WholeFiles, RefusalsSayTheSystemsReason) {
    const fs::path dir = freshFolder("whole", "refusals");
    fs::create_directories(dir / "folder");
    const std::string longName(256, 'n');
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {(dir / "folder").string(), "Is a directory"},
        {(dir / "missing" / "file.txt").string(), "No such file or directory"},
        {(dir / longName).string(), "File name too long"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testsupport::fileErrorOf([&] { saahost::io::writeWholeFile(c.path, "text"); }),
                  "cannot write " + c.path + ": " + c.reason);
    }
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"folder"}));
}

// A file replaced keeps its permissions; an abandoned writer leaves nothing.
TEST(WholeFiles, AReplacedFileKeepsItsModeAndAnAbandonedOneLeavesNothing) {
    const fs::path dir = freshFolder("whole", "mode");
    const std::string path = (dir / "kept.txt").string();
    saahost::io::writeWholeFile(path, "first");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    saahost::io::writeWholeFile(path, "second");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(contentsOf(path), "second");
    {
        saahost::io::WholeFileWriter abandoned(path);
        abandoned.write("never seen");
    }
    EXPECT_EQ(contentsOf(path), "second");
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"kept.txt"}));
}

}  // namespace
