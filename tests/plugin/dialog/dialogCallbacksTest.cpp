// The dialog's item callbacks through the host: enabled states, corrected
// numbers, the locked choice of a clamped effect, apply, revert, defaults,
// settings files, documentation, and failures while the dialog is prepared.
#include "dialogFixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace plovenstrand::testing {
namespace {

namespace fs = std::filesystem;

// The items an Edit locks together while the effect is clamped. Items 14, 20 and 26 are left out
// because they also depend on other choices and are checked separately.
constexpr int32_t kAffectedElementItems[] = {15, 16, 17, 18, 19, 21, 25, 27, 28, 72, 73};

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string readText(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the shared folder but not the file. The process id in the name keeps test runs that
// overlap from using the same path.
fs::path scratchFile(const std::string &name) {
    const fs::path folder = fs::temp_directory_path() / "plovenstrand_dialog_tests";
    fs::create_directories(folder);
    return folder / (name + "_" + std::to_string(::getpid()) + ".txt");
}

TEST_F(DialogTest, NewDialogShowsTheIconAndHasNoRevert) {
    // The expectations sit in a callback that runs while the creation dialog is open. Without this
    // flag they would be skipped silently if the callback were never called.
    bool inDialog = false;
    create({}, [&](CustomContext) {
        inDialog = true;
        EXPECT_EQ(item(13).setting.text, "plovenstrand");
        for (int32_t number : kAffectedElementItems) EXPECT_TRUE(enabled(number)) << number;
        // Item 71 reverts to the values of an existing effect, and during creation there is none
        // yet.
        EXPECT_FALSE(enabled(71));
        EXPECT_FALSE(enabled(77));
        // Registered callbacks answer the user already in the creation dialog.
        EXPECT_EQ(changeFloat(16, -1.0f), 0);
        EXPECT_EQ(number(16), 5.0f);
    });
    EXPECT_TRUE(inDialog);
}

TEST_F(DialogTest, ChoosingObjectsLocksTheVertexOnlyOptions) {
    create();
    openEditDialog();
    // Both options are switched on first, so that choosing objects has to clear them as well as
    // disable them.
    ASSERT_EQ(changeState(14, 1), 0);
    ASSERT_EQ(changeState(42, 1), 0);

    ASSERT_EQ(changeState(28, 1), 0);
    EXPECT_EQ(state(14), 0);
    EXPECT_EQ(state(42), 0);
    EXPECT_FALSE(enabled(14));
    EXPECT_FALSE(enabled(42));
    EXPECT_FALSE(enabled(26));  // tagged only: vertices only
    for (int32_t number : {30, 31, 32, 33, 34, 35, 36, 37, 39}) EXPECT_TRUE(enabled(number)) << number;
    // The host refuses input to a disabled item, which confirms the lock from the user's side.
    EXPECT_EQ(changeState(14, 1), statusBadArgument);

    // Without the deformation option only translation and the group stay.
    ASSERT_EQ(changeState(62, 0), 0);
    for (int32_t number : {30, 31, 32, 33, 34, 35}) EXPECT_FALSE(enabled(number)) << number;
    for (int32_t number : {36, 37, 39}) EXPECT_TRUE(enabled(number)) << number;

    // Vertices again: enabled, but not switched back on.
    ASSERT_EQ(changeState(25, 1), 0);
    EXPECT_TRUE(enabled(14));
    EXPECT_TRUE(enabled(42));
    EXPECT_TRUE(enabled(26));
    EXPECT_EQ(state(14), 0);
    EXPECT_EQ(state(42), 0);
    for (int32_t number : {30, 31, 32, 33, 34, 35, 36, 37, 39}) EXPECT_FALSE(enabled(number)) << number;

    // The cluster kind is neither: no tagged-only, no object options.
    ASSERT_EQ(changeState(27, 1), 0);
    EXPECT_FALSE(enabled(26));
    EXPECT_TRUE(enabled(14));
    EXPECT_FALSE(enabled(39));
}

TEST_F(DialogTest, VisibleOnlyFollowsTheWholeSceneScope) {
    create();
    openEditDialog();
    // Items 19 and 21 are two choices of scope. Item 20 applies only to the whole scene, item 19,
    // so it is disabled by the first change and enabled by the second.
    ASSERT_EQ(changeState(21, 1), 0);
    EXPECT_FALSE(enabled(20));
    ASSERT_EQ(changeState(19, 1), 0);
    EXPECT_TRUE(enabled(20));
}

TEST_F(DialogTest, InvalidDiameterIsResetToFive) {
    const std::string message = "Invalid Diameter value reset to default 5.0. Diameter must be greater than 0.0.";
    struct Case {
        float typed, shown;
        bool reset;
    };
    // Zero itself is invalid, while 0.001 is kept: there is no other lower limit, and 250 shows no
    // upper one near it. NaN is neither above nor below zero, so it has to be caught as not
    // greater than zero.
    const Case cases[] = {
        {0.0f, 5.0f, true},
        {-1.0f, 5.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), 5.0f, true},
        {0.001f, 0.001f, false},
        {250.0f, 250.0f, false},
    };
    create();
    openEditDialog();
    for (const Case &c : cases) {
        // Each case counts its own messages, so those of the previous case must be gone.
        saahost::Host::instance().clearStatusLog();
        // A corrected number is not an error for the host: the callback returns 0 and the message
        // alone tells the user.
        EXPECT_EQ(changeFloat(16, c.typed), 0) << c.typed;
        EXPECT_EQ(number(16), c.shown) << c.typed;
        EXPECT_EQ(shown(SAA_STATUSBAR_ERROR, message), c.reset) << c.typed;
        EXPECT_EQ(statusLog().size(), c.reset ? 1u : 0u) << c.typed;
    }
}

TEST_F(DialogTest, StartDampingIsKeptBetweenZeroAndHundred) {
    struct Case {
        float typed, shown;
        const char *message;  // null: none
    };
    // Both bounds are allowed, so 0 and 100 pass without a message. Each correction goes to the
    // nearer bound and names it, as 150 becomes 100.0; NaN has no nearer bound and goes to 0.
    const Case cases[] = {
        {-5.0f, 0.0f, "Invalid Start Damping value reset to 0.0. Start Damping must be between 0.0 and 100.0."},
        {150.0f, 100.0f, "Invalid Start Damping value reset to 100.0. Start Damping must be between 0.0 and 100.0."},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f,
         "Invalid Start Damping value reset to 0.0. Start Damping must be between 0.0 and 100.0."},
        {100.0f, 100.0f, nullptr},
        {0.0f, 0.0f, nullptr},
        {37.5f, 37.5f, nullptr},
    };
    create();
    openEditDialog();
    for (const Case &c : cases) {
        saahost::Host::instance().clearStatusLog();
        EXPECT_EQ(changeFloat(49, c.typed), 0) << c.typed;
        EXPECT_EQ(number(49), c.shown) << c.typed;
        if (c.message != nullptr) {
            EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, c.message)) << c.typed;
        }
        // The viewer draws without complaint in either case.
        EXPECT_EQ(statusLog().size(), c.message != nullptr ? 1u : 0u) << c.typed;
    }
}

TEST_F(DialogTest, StartDampingThatCannotBeReadBecomesHundred) {
    create();
    openEditDialog();
    // The callback's own read is the first; the viewer's read comes after.
    saahost::Host::instance().faults().failCall("SAA_dialogitemGetFloatValue", 1, statusBadArgument);
    // The typed 20 is valid but is lost, because the callback cannot read it. The fallback is 100,
    // unlike the 0 used for NaN, and the callback still returns 0.
    EXPECT_EQ(changeFloat(49, 20.0f), 0);
    EXPECT_EQ(number(49), 100.0f);
    // Two messages are expected: first the failed SDK call with its status 22, then the
    // correction.
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_dialogitemGetFloatValue returned error 22"));
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR,
                      "Invalid Start Damping value reset to 100.0. Start Damping must be between 0.0 and 100.0."));
}

TEST_F(DialogTest, EditDialogOfAClampedEffectLocksTheAffectedElements) {
    create();
    openEditDialog();
    for (int32_t number : kAffectedElementItems) EXPECT_TRUE(enabled(number)) << number;
    // Now that an effect exists there is something to revert to.
    EXPECT_TRUE(enabled(71));
    EXPECT_TRUE(enabled(14));

    setClamp(1.0f);
    ASSERT_TRUE(effect().clamped());
    // The lock is set while the dialog is prepared, so the dialog has to be opened again after the
    // clamping changed.
    ASSERT_EQ(scene_->editEffect(context_), 0);
    // The list includes item 72, the defaults button, which would otherwise change the locked
    // choices by refilling the dialog.
    for (int32_t number : kAffectedElementItems) EXPECT_FALSE(enabled(number)) << number;
    // The modelling-tool choice goes with the kind of elements; the scope's
    // dependent items follow the disabled choices.
    EXPECT_FALSE(enabled(14));
    EXPECT_FALSE(enabled(20));
    EXPECT_FALSE(enabled(26));
    // Item 28 would choose objects, and its lock makes the host refuse the change.
    EXPECT_EQ(changeState(28, 1), statusBadArgument);

    // The lock is not permanent: with clamping back at 0 the next Edit enables the same items
    // again.
    setClamp(0.0f);
    ASSERT_FALSE(effect().clamped());
    ASSERT_EQ(scene_->editEffect(context_), 0);
    for (int32_t number : kAffectedElementItems) EXPECT_TRUE(enabled(number)) << number;
    EXPECT_TRUE(enabled(14));
    EXPECT_TRUE(enabled(20));
}

TEST_F(DialogTest, EditWithoutALiveEffectFails) {
    create();
    // The icon's user data holds the link from the dialog to the effect under this name. Erasing
    // it leaves an effect instance in the scene that Edit cannot trace to its effect.
    scene_->find(instance_->icon)->userData.erase("HVNEffectPtr");
    saahost::Host::instance().clearStatusLog();
    EXPECT_EQ(scene_->editEffect(context_), statusFailed);
    EXPECT_TRUE(shownStarting("Halvane effect internal error (dialogItemCallbacks line "));
}

TEST_F(DialogTest, ApplyReadsTheDialogIntoTheEffect) {
    create();
    openEditDialog();
    ASSERT_EQ(changeText(13, "bend"), 0);
    ASSERT_EQ(changeState(14, 1), 0);
    ASSERT_EQ(changeState(43, 1), 0);
    ASSERT_EQ(changeFloat(45, 50.0f), 0);
    ASSERT_EQ(changeFloat(16, 8.0f), 0);
    // Two flags are set so the result can tell them apart: a successful apply clears 0x40000 and
    // keeps the other, leaving 0x1.
    saahost::Host::instance().setCopyFlags(0x40001u);

    // Item 1 is the apply button. Its callback has to read each changed item: 14 becomes
    // immediateFx, 43 lockClamping, 50 percent a power of 0.5, and the text of item 13 the icon's
    // name.
    EXPECT_EQ(press(1), 0);
    Effect &applied = effect();
    EXPECT_EQ(applied.immediateFx(), 1);
    EXPECT_EQ(applied.lockClamping(), 1);
    EXPECT_FLOAT_EQ(applied.damping().power(), 0.5f);
    EXPECT_EQ(applied.volume()->selVolumeSize(), 8.0f);
    EXPECT_EQ(scene_->find(instance_->icon)->name(), "bend");
    EXPECT_EQ(saahost::Host::instance().copyFlags(), 0x1u);
    // The host commits the dialog into the custom values.
    EXPECT_EQ(instance_->findValue("Power")->setting.number, 50.0f);
}

TEST_F(DialogTest, ApplyOfAnUnreadableDialogFails) {
    create();
    openEditDialog();
    ASSERT_EQ(changeState(53, 0), 0);  // no damping curve chosen
    saahost::Host::instance().setCopyFlags(0x40000u);
    EXPECT_EQ(press(1), statusFailed);
    // The flag that a successful apply clears is still set, so a failed apply leaves it alone.
    EXPECT_EQ(saahost::Host::instance().copyFlags(), 0x40000u);
    // The dialog has item 53 off while the custom value behind it is still on, which shows that
    // the two were not brought together.
    EXPECT_EQ(instance_->findValue("dampingSpl2")->setting.state, 1);  // not committed
}

TEST_F(DialogTest, RevertAndDefaultsRefillTheDialog) {
    std::vector<saahost::CustomValue> values;
    // A power of 40 differs from both the default 100 and the 70 typed below, so the result tells
    // which source refilled the dialog.
    saahost::CustomValue power{"Power", {}};
    power.setting.type = saahost::ValueType::Float;
    power.setting.number = 40.0f;
    values.push_back(power);
    create(values);
    openEditDialog();
    ASSERT_EQ(changeFloat(45, 70.0f), 0);
    ASSERT_EQ(changeFloat(16, 9.0f), 0);
    // Choosing objects disables item 14. Revert therefore has to work out the enabled states again
    // and not only restore the values.
    ASSERT_EQ(changeState(28, 1), 0);
    ASSERT_FALSE(enabled(14));

    // Revert: the effect's own values, and the enabled states that go with them.
    EXPECT_EQ(press(71), 0);
    EXPECT_FLOAT_EQ(number(45), 40.0f);  // 0.4 x 100 in single precision
    EXPECT_EQ(number(16), 5.0f);
    EXPECT_EQ(state(25), 1);
    EXPECT_TRUE(enabled(14));
    EXPECT_TRUE(enabled(26));

    // Defaults: the initial options, whatever the effect holds.
    ASSERT_EQ(changeFloat(49, 30.0f), 0);
    ASSERT_EQ(changeState(21, 1), 0);
    ASSERT_EQ(changeState(28, 1), 0);
    EXPECT_EQ(press(72), 0);
    // The power goes to 100 and not to the effect's 40, which separates the defaults from a
    // revert.
    EXPECT_EQ(number(45), 100.0f);
    EXPECT_EQ(number(49), 0.0f);
    EXPECT_EQ(state(53), 1);
    EXPECT_EQ(state(19), 1);
    EXPECT_EQ(state(25), 1);
    EXPECT_TRUE(enabled(20));
    EXPECT_TRUE(enabled(14));
    EXPECT_EQ(item(13).setting.text, "plovenstrand");
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(DialogTest, SettingsFileRoundTrip) {
    const fs::path path = scratchFile("settings");
    create();
    openEditDialog();
    // Nearly all of these differ from the defaults, so a line that is not saved or not loaded
    // shows up below.
    ASSERT_EQ(changeState(21, 1), 0);
    ASSERT_EQ(changeState(28, 1), 0);
    ASSERT_EQ(changeState(31, 1), 0);
    ASSERT_EQ(changeFloat(16, 7.5f), 0);
    ASSERT_EQ(changeFloat(45, 50.0f), 0);
    ASSERT_EQ(changeFloat(49, 25.0f), 0);
    ASSERT_EQ(changeState(56, 1), 0);
    ASSERT_EQ(changeState(59, 1), 0);
    ASSERT_EQ(changeState(43, 1), 0);

    // Giving item 76 a path saves at once, and giving item 74 a path loads at once.
    ASSERT_EQ(changeText(76, path.string()), 0);
    // The whole text is compared, which fixes the order of the blocks, the six decimals and the
    // eight hexadecimal digits. In the damping block 50 and 25 percent appear as fractions, and
    // item 56 as type 6. The last 1 is item 43.
    EXPECT_EQ(readText(path),
              "SelVolume 3\n2\n1\n0\n3\n0\n0000001D\n7.500000\n1\n"
              "DampingSpl 1\n0.500000\n0.250000\n6\n1\n0\n"
              "Effect 2\n0\n0\n1\n");

    // The defaults come between saving and loading, so the loaded dialog cannot simply be the one
    // that was saved.
    ASSERT_EQ(press(72), 0);
    ASSERT_EQ(state(19), 1);
    ASSERT_EQ(changeText(74, path.string()), 0);
    EXPECT_EQ(state(21), 1);
    EXPECT_EQ(state(28), 1);
    EXPECT_EQ(state(31), 1);
    EXPECT_EQ(number(16), 7.5f);
    EXPECT_EQ(number(45), 50.0f);
    EXPECT_EQ(number(49), 25.0f);
    EXPECT_EQ(state(56), 1);
    EXPECT_EQ(state(59), 1);
    EXPECT_EQ(state(43), 1);
    // The enabled states follow what was loaded.
    EXPECT_FALSE(enabled(20));
    EXPECT_FALSE(enabled(14));
    EXPECT_TRUE(enabled(39));
    EXPECT_TRUE(statusLog().empty());
    fs::remove(path);
}

TEST_F(DialogTest, SettingsFilesThatCannotBeUsed) {
    const fs::path badBlock = scratchFile("bad_block");
    {
        std::ofstream out(badBlock);
        // The first block is valid and the damping type 9 is not, so the load gets as far as the
        // second block before it fails.
        out << "SelVolume 3\n1\n1\n0\n1\n0\n0000001C\n5.000000\n1\nDampingSpl 1\n0.5\n0.25\n9\n0\n0\n";
    }
    // The folder itself does not exist, so the same path fails for reading and for creating a
    // file.
    const std::string missing = (fs::temp_directory_path() / "plovenstrand_no_such_folder" / "settings.txt").string();
    struct Case {
        const char *name;
        int32_t item;
        std::string path;
        SaaStatus status;
        std::string message;  // the beginning of the error shown
    };
    const Case cases[] = {
        {"load a missing file", 74, missing, statusFileError, "Cannot open file " + missing + "."},
        {"save into a missing folder", 76, missing, statusFileError, "Cannot open file " + missing + "."},
        {"load a block of an unknown damping type", 74, badBlock.string(), statusInternalError,
         "Halvane effect internal error (DampingSpl line "},
    };
    create();
    openEditDialog();
    for (const Case &c : cases) {
        saahost::Host::instance().clearStatusLog();
        // Unlike a corrected number, a failed load or save returns its error status to the host.
        EXPECT_EQ(changeText(c.item, c.path), c.status) << c.name;
        EXPECT_TRUE(shownStarting(c.message)) << c.name;
    }
    // The failed save must not have created the folder or the file.
    EXPECT_FALSE(fs::exists(missing));
    fs::remove(badBlock);
}

// A save is whole or not at all: whatever the path named before a save that
// fails (the previous settings, a link to them, a pipe) stays as it was, and
// no other file is left in its folder. A save that succeeds replaces the file
// behind a link, which stays a link, and keeps the file's permissions.
enum class Target { File, LinkToFile, Pipe };
// BlockFails makes a dialog read fail during the save, and FileSizeLimit makes the system refuse
// the bytes. The pipe case uses None, because the target alone is enough to make the save fail.
enum class Failure { None, BlockFails, FileSizeLimit };
struct SaveCase {
    const char *name;
    Target target;
    Failure failure;
    SaaStatus status;
    const char *message;  // the error shown: followed by the path when it ends in a space
    bool replaced;        // the file holds the new settings
};
// Found by GoogleTest through the argument type, so a failing row is printed by name instead of as
// raw bytes.
void PrintTo(const SaveCase &c, std::ostream *out) { *out << c.name; }

class SettingsSave : public DialogTest, public ::testing::WithParamInterface<SaveCase> {
protected:
    // What a folder holds: each entry's name and type.
    static std::map<std::string, fs::file_type> entries(const fs::path &folder) {
        std::map<std::string, fs::file_type> found;
        // The type is taken without following links. A link that was replaced by a regular file
        // would otherwise look unchanged.
        for (const auto &entry : fs::directory_iterator(folder))
            found[entry.path().filename().string()] = fs::symlink_status(entry.path()).type();
        return found;
    }
};

TEST_P(SettingsSave, ReplacesTheFileWholeOrLeavesThePathAsItWas) {
    const SaveCase &c = GetParam();
    // Dropping the extension turns the scratch name into a folder name, one for each case, so the
    // listing holds only what this case puts there.
    const fs::path folder = scratchFile(std::string("save_") + c.name).replace_extension();
    // A folder left from an interrupted run could hold extra entries or make mkfifo and
    // create_symlink fail.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "settings.txt", previous = folder / "previous.txt";
    int reader = -1;
    if (c.target == Target::Pipe) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        // A reader that never blocks, so that a save writing into the pipe
        // cannot hang the test.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    } else {
        const fs::path file = c.target == Target::File ? path : previous;
        std::ofstream(file) << "previous\n";
        // Owner read and write plus group read, 0640, is unlike the usual mode of a new file, so a
        // replacement that does not take over the permissions is noticed.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // The link holds a bare file name, which resolves relative to its own folder.
        if (c.target == Target::LinkToFile) fs::create_symlink(previous.filename(), path);
    }
    // Taken once the target is in place and compared after the save, for success as well as
    // failure. A temporary file left behind would be an extra entry.
    const auto before = entries(folder);
    const fs::path file = c.target == Target::LinkToFile ? previous : path;

    create();
    openEditDialog();
    ASSERT_EQ(changeFloat(16, 7.5f), 0);
    if (c.failure == Failure::BlockFails) {
        // The last item the save reads, once the first two blocks are written.
        const fs::path counted = folder / "counted";
        // The trial save goes into a subfolder so that the real target stays untouched. The
        // subfolder is removed again before the listing is compared.
        fs::create_directories(counted);
        saahost::Faults &faults = saahost::Host::instance().faults();
        faults.startCounting();
        ASSERT_EQ(changeText(76, (counted / "settings.txt").string()), 0);
        // The number of state reads in a complete save is also the position of its last one.
        // Counting it here keeps the test valid when the dialog gains or loses items.
        const int reads = faults.callCounts().at("SAA_dialogitemGetStateValue");
        // Counting has to end before the fault is armed, so that the reads of the trial do not
        // count towards it.
        faults.clear();
        fs::remove_all(counted);
        faults.failCall("SAA_dialogitemGetStateValue", reads, statusInternalError);
    }
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit unlimited = limit;
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can report.
    auto *const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.failure == Failure::FileSizeLimit) {
        // Only the soft limit is lowered, since a process may raise that again up to the hard
        // limit. The header line takes 12 bytes, so 16 are used up two short lines later.
        limit.rlim_cur = 16;  // a disk that fills up within the first block
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    saahost::Host::instance().clearStatusLog();
    const SaaStatus status = changeText(76, path.string());
    // The limit holds for the whole process, including result files of the test program, so it is
    // lifted before anything is checked.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
        EXPECT_TRUE(statusLog().empty());
    } else {
        // The file messages name the path; an SDK failure names its call.
        const std::string message(c.message);
        // A message ending in a space is completed with the path and a full stop and compared
        // whole; the others are compared as a beginning. Taking the last character needs a message
        // that is not empty, so each failing row must give one.
        EXPECT_TRUE(message.back() == ' ' ? shown(SAA_STATUSBAR_ERROR, message + path.string() + ".")
                                          : shownStarting(message))
            << ::testing::PrintToString(statusLog().empty() ? "" : statusLog().back().text);
    }
    EXPECT_EQ(entries(folder), before);
    if (c.target == Target::LinkToFile) {
        // The link must still hold the bare name it was created with, not an absolute path to the
        // same file.
        EXPECT_EQ(fs::read_symlink(path), previous.filename());
    }
    if (c.target == Target::Pipe) {
        char byte = 0;
        // With no data in the pipe, read gives 0 when no writer has it open and -1 when one does.
        // Both mean nothing arrived; only 1 would be a written byte.
        EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written into the pipe";
        ::close(reader);
    } else {
        // The new text is the default dialog with the diameter 7.5 typed above. The 3 in the
        // damping block is the default curve, item 53.
        EXPECT_EQ(readText(file), c.replaced ? std::string("SelVolume 3\n1\n1\n0\n1\n0\n0000001C\n7.500000\n1\n"
                                                           "DampingSpl 1\n1.000000\n0.000000\n3\n0\n0\n"
                                                           "Effect 2\n0\n0\n0\n")
                                             : std::string("previous\n"));
        // Checked after failures too, where the old file must keep its mode along with its
        // contents.
        EXPECT_EQ(fs::status(file).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    fs::remove_all(folder);
}

// Each row's name becomes part of the test name and of its folder, so it must be unique and made
// of letters and digits. The full-disk rows expect a message about closing, the step at which
// buffered text still has to reach the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSave,
    ::testing::Values(
        SaveCase{"OverAFile", Target::File, Failure::None, 0, "", true},
        SaveCase{"ThroughALink", Target::LinkToFile, Failure::None, 0, "", true},
        SaveCase{"BlockFailsOverAFile", Target::File, Failure::BlockFails, statusInternalError,
                 "SOFTIMAGE|SDK function SAA_dialogitemGetStateValue returned error 6", false},
        SaveCase{"BlockFailsThroughALink", Target::LinkToFile, Failure::BlockFails, statusInternalError,
                 "SOFTIMAGE|SDK function SAA_dialogitemGetStateValue returned error 6", false},
        SaveCase{"DiskFullOverAFile", Target::File, Failure::FileSizeLimit, statusFileError, "Cannot close file ",
                 false},
        SaveCase{"DiskFullThroughALink", Target::LinkToFile, Failure::FileSizeLimit, statusFileError,
                 "Cannot close file ", false},
        SaveCase{"IntoAPipe", Target::Pipe, Failure::None, statusFileError, "Cannot open file ", false}),
    [](const ::testing::TestParamInfo<SaveCase> &row) { return std::string(row.param.name); });

TEST_F(DialogTest, DocumentationRunsTheConfiguredCommand) {
    create();
    openEditDialog();
    // A press before the command is set below is expected to return 0 without a message.
    EXPECT_EQ(press(10), 0);
    EXPECT_TRUE(statusLog().empty());

    const fs::path marker = scratchFile("documentation");
    fs::remove(marker);
    // The command leaves a file behind, so its contents prove that it ran. The quotes keep a path
    // with spaces in one piece for the shell.
    const std::string command = "echo opened > '" + marker.string() + "'";
    setenv("HVN_HTML_DOC", command.c_str(), 1);
    // A command that ran gives statusDeclined, and no error is shown with it. The marker is read
    // straight afterwards, so the command must have finished by the time the press returns.
    EXPECT_EQ(press(10), statusDeclined);
    EXPECT_EQ(readText(marker), "opened\n");
    EXPECT_TRUE(statusLog().empty());
    fs::remove(marker);
}

// Every dialog registers 27 callbacks, then the documentation's; Edit then
// adds revert and apply. Only the documentation may fail without harm.
struct RegistrationCase {
    const char *name;
    // Counting starts when the fault is armed, so the first registration after that is call 1.
    int failingCall;  // of SAA_dialogitemAddCallback, counted from Setup or Edit
    bool edit;
    SaaStatus status;
};

class DialogRegistration : public DialogTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(DialogRegistration, FailureEndsThePreparation) {
    const RegistrationCase &c = GetParam();
    // The effect for an Edit is created before the fault is armed; otherwise the registrations of
    // its creation dialog would use up the count.
    if (c.edit) create();
    saahost::Host::instance().clearStatusLog();
    saahost::Host::instance().faults().failCall("SAA_dialogitemAddCallback", c.failingCall, statusBadArgument);
    SaaStatus status;
    if (c.edit) {
        status = scene_->editEffect(context_);
    } else {
        // The effect is created directly here, because the status of the creation is what the case
        // checks.
        scene_->select({curve_});
        status = scene_->createEffect(*type_, &context_);
    }
    EXPECT_EQ(status, c.status);
    // The message is expected in every row, including the documentation rows whose status is 0:
    // that failure is tolerated but still reported.
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_dialogitemAddCallback returned error 22"));
}

// Calls 27 and 28 lie on either side of the boundary between a required callback and the optional
// one. Rows 29 and 30 show that the registrations after the optional one are required again.
INSTANTIATE_TEST_SUITE_P(Dialog, DialogRegistration,
                         ::testing::Values(RegistrationCase{"SetupFirst", 1, false, statusFailed},
                                           RegistrationCase{"SetupSave", 27, false, statusFailed},
                                           RegistrationCase{"SetupDocumentation", 28, false, 0},
                                           RegistrationCase{"EditDocumentation", 28, true, 0},
                                           RegistrationCase{"EditRevert", 29, true, statusFailed},
                                           RegistrationCase{"EditApply", 30, true, statusFailed}),
                         [](const ::testing::TestParamInfo<RegistrationCase> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace plovenstrand::testing
