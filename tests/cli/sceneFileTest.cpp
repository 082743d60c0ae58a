// The scene-file reader: what it accepts, and that every refusal names the
// file, line and column of the offending value.
#include "base64.h"
#include "jsonText.h"
#include "objMesh.h"
#include "sceneReader.h"

#include <gtest/gtest.h>

#include <fstream>

namespace saahost::io {
namespace {

const std::string kHeader = "{\"format\": \"plovenstrand-scene\", \"version\": 1,\n";

// The closing brace goes on a line of its own, so it does not shift any position in the body. The
// name "t.json" passed here is the one that diagnostics and warnings are compared with.
SceneFile parse(const std::string &body) { return parseSceneText(kHeader + body + "\n}", "t.json"); }

struct Refusal {
    // Used as the suffix of the test's name, for which googletest needs a unique, non-empty
    // identifier of letters and digits.
    const char *name;
    std::string body;  // after the header line; the file's line 2 is the body's first line
    // Both count from 1, and the column is that of the first character of the offending value, its
    // opening quote or bracket included.
    int line, column;
    const char *message;  // a part of the message
};

// Carries no state; it ties the rows instantiated below to the TEST_P body, so the suite name has
// to be the same in all three places.
class SceneFileRefusal : public testing::TestWithParam<Refusal> {};

// Runs once for each row of the table. The position is checked as well as the message, since a
// refusal with the right words at the wrong place would send the user to the wrong value.
TEST_P(SceneFileRefusal, NamesThePlace) {
    const Refusal &r = GetParam();
    try {
        parse(r.body);
        // Reached when the reader throws nothing. An exception of another type is not caught
        // below, and googletest reports it as a failure too.
        FAIL() << "accepted";
    } catch (const SceneFileError &e) {
        EXPECT_EQ(e.diagnostic.file, "t.json");
        // The streamed what() shows the whole diagnostic when a number differs, which helps to
        // find the right column for a new or changed row.
        EXPECT_EQ(e.diagnostic.position.line, r.line) << e.what();
        EXPECT_EQ(e.diagnostic.position.column, r.column) << e.what();
        EXPECT_NE(e.diagnostic.message.find(r.message), std::string::npos) << e.what();
    }
}

// In UnknownType the ten characters of "models": and its space put the bracket at column 11 and
// the brace at 12; the name pair and its comma end at 24, the type key fills 26 to 31, and so the
// quote of "cube" is at 34. A fault of a whole array or object is placed at its opening bracket or
// brace: ShortVector at 14, TwoActions at 12. In DeepNesting the brackets start at column 11, so
// column 74 is the 64th of them, the 65th open level counting the file's outer object.
INSTANTIATE_TEST_SUITE_P(
    Reader, SceneFileRefusal,
    testing::Values(
        // A text value is one line of printable text: a line break would forge
        // status-bar lines, a NUL would cut it short.
        Refusal{"LineBreakInText",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n\"effect\": {\"values\": {\"iconName\": \"x\\n\\ninfo: forged\"}}",
                3, 35, "iconName holds a control character (U+000A)"},
        Refusal{"NulInText",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n\"effect\": {\"values\": {\"iconName\": \"x\\u0000y\"}}",
                3, 35, "iconName holds a control character (U+0000)"},
        // C1 controls (a terminal's CSI) and bidirectional overrides, which would
        // show the text otherwise than it is.
        Refusal{"C1ControlInText",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n\"effect\": {\"values\": {\"iconName\": \"x\\u009b2J\"}}",
                3, 35, "iconName holds a control character (U+009B)"},
        Refusal{"BidiOverrideInText",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n\"effect\": {\"values\": {\"iconName\": \"x\u2066y\"}}",
                3, 35, "iconName holds a control character (U+2066)"},
        Refusal{"Syntax", "\"models\": [ {\"name\": \"a\" \"type\": \"null\"} ]", 2, 26, "invalid JSON"},
        Refusal{"UnknownType", "\"models\": [{\"name\": \"a\", \"type\": \"cube\"}]", 2, 34,
                "expected one of \"null\", \"mesh\", \"spline\", \"nurbs-curve\", \"nurbs-surface\""},
        Refusal{"ShortVector", "\"models\": [{\"name\": \"a\", \"type\": \"null\",\n \"rotation\": [1, 2]}]", 3, 14,
                "expected 3 numbers for models[0].rotation, found 2"},
        Refusal{"StringForNumber", "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"translation\": [1, \"2\", 3]}]",
                2, 61, "expected a number for models[0].translation[1], found a string"},
        Refusal{"DuplicateName", "\"models\": [{\"name\": \"a\", \"type\": \"null\"},\n {\"name\": \"a\", \"type\": \"null\"}]",
                3, 11, "a second model named \"a\""},
        Refusal{"MissingParent", "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"parent\": \"b\"}]", 2, 52,
                "no model named \"b\""},
        Refusal{"ParentCycle",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"parent\": \"b\"},\n"
                " {\"name\": \"b\", \"type\": \"null\", \"parent\": \"a\"}]",
                2, 52, "is its own ancestor"},
        // The missing parent is met first on the way up from "a": it is still
        // reported where it is named.
        Refusal{"MissingParentUpTheLine",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"parent\": \"b\"},\n"
                " {\"name\": \"b\", \"type\": \"null\", \"parent\": \"zed\"}]",
                3, 42, "no model named \"zed\" for the parent"},
        Refusal{"PolygonIndex",
                "\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]],\n"
                " \"polygons\": [[0, 1, 3]]}]",
                3, 22, "expected a vertex index from 0 to 2"},
        Refusal{"TwoVertexPolygon",
                "\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0]], \"polygons\": [[0, 1]]}]",
                2, 86, "a polygon needs at least 3 vertices"},
        Refusal{"MissingObj", "\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"obj\": \"absent.obj\"}]", 2, 49,
                "cannot read the OBJ file"},
        Refusal{"BezierHandles",
                "\"models\": [{\"name\": \"s\", \"type\": \"spline\", \"splineType\": \"bezier\",\n"
                " \"vertices\": [[0,0,0],[1,0,0]], \"handles\": [[0,0,0]]}]",
                3, 44, "needs 4 handles"},
        Refusal{"ShortNurbs", "\"models\": [{\"name\": \"c\", \"type\": \"nurbs-curve\", \"vertices\": [[0,0,0],[1,0,0]]}]",
                2, 61, "needs at least 4 vertices"},
        Refusal{"BadKnots",
                "\"models\": [{\"name\": \"c\", \"type\": \"nurbs-curve\", \"degree\": 1,\n"
                " \"vertices\": [[0,0,0],[1,0,0]], \"knots\": [1, 0]}]",
                3, 42, "the knots must not decrease"},
        Refusal{"ZeroWeight", "\"models\": [{\"name\": \"c\", \"type\": \"nurbs-curve\", \"vertices\": [[0,0,0,0]]}]", 2,
                69, "expected a weight above 0"},
        Refusal{"KeysOutOfOrder",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n"
                "\"animation\": [{\"model\": \"a\", \"channel\": \"rotation.y\", \"keys\": [[5, 0], [2, 1]]}]",
                3, 73, "frame 2 follows frame 5.0"},
        Refusal{"VectorKeyForScalar",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n"
                "\"animation\": [{\"model\": \"a\", \"channel\": \"translation\", \"keys\": [[1, 2]]}]",
                3, 69, "expected an array of 3 numbers for animation[0].keys[0][1], found a number"},
        Refusal{"EffectCurve", "\"effect\": {\"curve\": \"nothing\"}", 2, 21, "no model named \"nothing\""},
        Refusal{"TwoActions",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n"
                "\"events\": [{\"frame\": 2, \"delete\": \"a\", \"toNull\": \"a\"}]",
                3, 12, "exactly one of"},
        Refusal{"BadBase64",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"userData\": [\n"
                " {\"tag\": \"T\", \"byteOrder\": \"little\", \"base64\": \"A===\"}]}]",
                3, 48, "expected base64"},
        Refusal{"DeepNesting", "\"models\": " + std::string(100, '[') + std::string(100, ']'), 2, 74,
                "nested deeper than"},
        // Numbers beyond the bound that keeps every product finite.
        Refusal{"NumberBeyondDouble", "\"models\": [{\"name\": \"a\", \"type\": \"null\", \"translation\": [0, -1e400, 0]}]",
                2, 61, "expected a number from -1000000 to 1000000, found -1e400"},
        Refusal{"VertexBeyondTheBound",
                "\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"vertices\": [[0,0,0],[1e308,0,0]]}]", 2, 64,
                "expected a number from -1000000 to 1000000 for models[0].vertices[1][0], found 1e+308"},
        Refusal{"KeyBeyondFloat",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n"
                "\"animation\": [{\"model\": \"a\", \"channel\": \"rotation.y\", \"keys\": [[1, 1e39]]}]",
                3, 68, "for animation[0].keys[0][1], found 1e+39"},
        Refusal{"KeyFrameBeyondTheFrames",
                "\"models\": [{\"name\": \"a\", \"type\": \"null\"}],\n"
                "\"animation\": [{\"model\": \"a\", \"channel\": \"rotation.y\", \"keys\": [[3e9, 1]]}]",
                3, 65, "expected a number from -2147483648 to 2147483647 for animation[0].keys[0][0]"},
        Refusal{"CustomValueBeyondTheBound", "\"effect\": {\"values\": {\"selVolumeSize\": 2e6}}", 2, 40,
                "for effect.values.selVolumeSize, found 2000000.0"},
        Refusal{"TinyWeight", "\"models\": [{\"name\": \"c\", \"type\": \"nurbs-curve\", \"vertices\": [[0,0,0,1e-9]]}]",
                2, 69, "expected a number from 1e-06 to 1000000 for models[0].vertices[0][3]"},
        Refusal{"TinyFrameRate", "\"fps\": 1e-9", 2, 8, "expected a number from 1e-06 to 1000000 for fps"},
        // Names of models come with the closest one.
        Refusal{"MisspeltSelection",
                "\"models\": [{\"name\": \"spine\", \"type\": \"null\"}], \"selection\": [\"spien\"]", 2, 62,
                "no model named \"spien\" for the selection (did you mean \"spine\"?)"},
        Refusal{"MisspeltParent",
                "\"models\": [{\"name\": \"holder\", \"type\": \"null\"}, {\"name\": \"b\", \"type\": \"null\", \"parent\": \"holdr\"}]",
                2, 88, "no model named \"holdr\" for the parent (did you mean \"holder\"?)"}),
    [](const testing::TestParamInfo<Refusal> &row) { return row.param.name; });

// These texts go to parseSceneText directly, because parse() would wrap them in a valid header and
// object. The type of the exception is checked but not its position: an empty text has no value to
// point at.
TEST(SceneFileReader, EmptyAndNonObjectFilesAreRefused) {
    for (const char *text : {"", "  \n", "[1, 2]", "null"}) {
        EXPECT_THROW(parseSceneText(text, "t.json"), SceneFileError) << text;
    }
}

// Written without kHeader, which already fixes the version at 1. On the second line the space and
// the key with its quotes fill columns 1 to 10, the colon and a space 11 and 12, so the value 2
// stands at column 13.
TEST(SceneFileReader, OtherVersionIsRefusedAtItsValue) {
    try {
        parseSceneText("{\"format\": \"plovenstrand-scene\",\n \"version\": 2}", "t.json");
        FAIL();
    } catch (const SceneFileError &e) {
        EXPECT_EQ(e.diagnostic.position.line, 2);
        EXPECT_EQ(e.diagnostic.position.column, 13);
    }
}

TEST(SceneFileReader, UnknownKeysAreWarnedWithASuggestion) {
    SceneFile f = parse("\"models\": [{\"name\": \"a\", \"type\": \"null\", \"translaton\": [0, 1, 0]}],\n"
                        "\"_comment\": \"keys with an underscore are comments\", \"fsp\": 30");
    // Exactly two also shows that "_comment" gives no warning. It is an ASSERT because the lines
    // below index the list and must not run on a shorter one.
    ASSERT_EQ(f.warnings.size(), 2u);
    EXPECT_EQ(f.warnings[0].text(), "t.json:3:53: warning: unknown key \"fsp\" in the file (did you mean \"fps\"?)");
    EXPECT_EQ(f.warnings[1].text(),
              "t.json:2:42: warning: unknown key \"translaton\" in models[0] (did you mean \"translation\"?)");
}

// The exception replaces the returned SceneFile, so it has to carry the warnings itself; otherwise
// a misspelt key would go unreported until the error was mended.
TEST(SceneFileReader, AnErrorKeepsTheWarningsFoundBeforeIt) {
    try {
        parse("\"fsp\": 30,\n\"models\": [{\"name\": \"a\", \"type\": \"cube\"}]");
        FAIL() << "accepted";
    } catch (const SceneFileError &e) {
        ASSERT_EQ(e.warnings.size(), 1u);
        EXPECT_EQ(e.warnings[0].text(), "t.json:2:1: warning: unknown key \"fsp\" in the file (did you mean \"fps\"?)");
    }
}

// The counterpart of the out-of-range rows above: both ends of each range belong to it. Changing a
// limit, or turning an inclusive comparison into a strict one, makes this text fail to parse.
TEST(SceneFileReader, NumbersAtTheirBoundsAreRead) {
    // Degree 1 lets the curve do with two vertices; without a degree, as the ShortNurbs row shows,
    // at least four are needed.
    SceneFile f = parse(
        "\"fps\": 1e-6,\n"
        "\"models\": [{\"name\": \"c\", \"type\": \"nurbs-curve\", \"degree\": 1,\n"
        "  \"vertices\": [[-1e6, 1e6, 0, 1e-6], [0, 0, 0, 1e6]], \"translation\": [1e6, -1e6, 0]}],\n"
        "\"animation\": [{\"model\": \"c\", \"channel\": \"scaling.x\", \"keys\": [[-2147483648, -1e6], [2147483647, 1e6]]}]");
    // Exact equality is right here, since the literal and the text denote the same decimal number
    // and no arithmetic lies between them.
    EXPECT_EQ(f.scene.framesPerSecond, 1e-6);
    // The fourth number of a vertex is its weight, which has a positive lower bound instead of the
    // coordinates' symmetric range.
    EXPECT_EQ(f.scene.models[0].nurbsCurve.vertices[0].w, 1e-6);
    // Tells a double from a float: 2147483647 has no exact float and would round to 2147483648.
    EXPECT_EQ(f.scene.curves[0].keys[1].frame, 2147483647.0);
}

// OBJ files that scene files name: every fault is refused at its line and
// column in the OBJ file.
struct ObjRefusal {
    // Also part of the temporary file's name, so two rows with one name would write the same file.
    const char *name;
    const char *obj;
    int line, column;
    const char *message;
};

class ObjFileRefusal : public testing::TestWithParam<ObjRefusal> {};

// Writes the row's text to a temporary file and names that file in a scene with a single mesh. The
// fault is inside the OBJ file, so the diagnostic has to give that file's path and position, not
// those of "t.json"; an OBJ file that cannot be read is instead reported at its name in the scene,
// as in the MissingObj row.
TEST_P(ObjFileRefusal, NamesThePlace) {
    const ObjRefusal &r = GetParam();
    const std::string path = testing::TempDir() + "objrefusal_" + r.name + ".obj";
    // The stream is a temporary that is destroyed at the semicolon, which flushes and closes the
    // file before parse() opens it.
    std::ofstream(path) << r.obj;
    try {
        // The path is pasted into the JSON unescaped, so it must not contain a quote or a
        // backslash.
        parse("\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"obj\": \"" + path + "\"}]");
        FAIL() << "accepted";
    } catch (const SceneFileError &e) {
        EXPECT_EQ(e.diagnostic.file, path);
        EXPECT_EQ(e.diagnostic.position.line, r.line) << e.what();
        EXPECT_EQ(e.diagnostic.position.column, r.column) << e.what();
        EXPECT_NE(e.diagnostic.message.find(r.message), std::string::npos) << e.what();
    }
}

// Ends with a newline so that further statements can follow it directly.
const char *const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

INSTANTIATE_TEST_SUITE_P(
    Reader, ObjFileRefusal,
    testing::Values(
        ObjRefusal{"NotANumber", "v 0 0 0\n  v 1 nan 0\nv 0 1 0\nf 1 2 3\n", 2, 7,
                   "expected a number from -1000000 to 1000000, found nan"},
        ObjRefusal{"Infinite", "v 0 0 0\nv 1 0 0\nv 0 1 inf\nf 1 2 3\n", 3, 7, "found inf"},
        ObjRefusal{"BeyondTheBound", "v 1e308 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 3, "found 1e308"},
        ObjRefusal{"ShortVertex", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 1, 1, "a vertex needs x, y and z"},
        ObjRefusal{"IndexBeyondEveryInteger", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n", 4, 7,
                   "expected a vertex index from 1 to 3, found 99999999999999999999"},
        ObjRefusal{"IndexPastTheVertices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2 4\n", 4, 9,
                   "expected a vertex index from 1 to 3, found 4"},
        ObjRefusal{"RelativeIndexBeforeTheFirst", "v 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 0 1 0\n", 3, 9,
                   "expected a vertex index from -2 to -1"},
        ObjRefusal{"IndexZero", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", 4, 3, "a whole number other than 0, found 0"},
        ObjRefusal{"TwoVertexFace", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n\nf 1 2\n", 6, 1,
                   "a face needs at least 3 vertices, found 2"}),
    [](const testing::TestParamInfo<ObjRefusal> &row) { return row.param.name; });

// The first face stands before any vertex, so positive indices cannot be checked until the whole
// file is read. The face -3 -2 -1 follows the three vertices and names all of them, and the last
// face mixes the three slash forms.
TEST(SceneFileReader, ObjFilesWithRelativeAndForwardIndicesAreRead) {
    const std::string path = testing::TempDir() + "objaccepted.obj";
    std::ofstream(path) << "# a comment\nf 1 2 3\n" << kTriangle << "vt 0 0\nvn 0 0 1\nf -3 -2 -1\nf 1/1/1 2//1 3/1\n";
    SceneFile f = parse("\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"obj\": \"" + path + "\"}]");
    // Still three: texture coordinates and normals neither add vertices nor split them.
    EXPECT_EQ(f.scene.models[0].mesh.vertices.size(), 3u);
    EXPECT_EQ(f.scene.models[0].mesh.polygonSizes, (std::vector<int32_t>{3, 3, 3}));
}

// A model's name with line breaks stays on its own line of a written OBJ
// file: the file reads back as the same vertices and faces.
TEST(ObjWriter, ANameCannotBeginStatements) {
    // Checks the writer twice, by the text of the object line and by reading the file back. Had a
    // line break got through, "v nan 0 0" would be refused for its number and "f 1 2 4" for an
    // index beyond the three vertices.
    const std::string path = testing::TempDir() + "objname.obj";
    ObjObject triangle;
    // Each control character becomes one underscore, so the line feed gives one, the carriage
    // return and line feed pair two, and the delete character at the end one.
    triangle.name = "tri\nv nan 0 0\r\nf 1 2 4\x7f";
    triangle.vertices = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    triangle.polygonSizes = {3};
    // Indices count from 0 here and from 1 in the OBJ text. The list is flat, and polygonSizes
    // says how many entries belong to each polygon.
    triangle.polygonVertices = {0, 1, 2};
    writeObj(path, {triangle});
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(in, line))
        if (line.rfind("o ", 0) == 0) names.push_back(line);
    // Comparing the whole list also shows that the name made exactly one object line.
    EXPECT_EQ(names, std::vector<std::string>{"o tri_v nan 0 0__f 1 2 4_"});
    SceneFile f = parse("\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"obj\": \"" + path + "\"}]");
    EXPECT_EQ(f.scene.models[0].mesh.vertices.size(), 3u);
    EXPECT_EQ(f.scene.models[0].mesh.polygonSizes, std::vector<int32_t>{3});
}

// The OBJ library multiplies 0 by an overflowing power of ten (NaN); the
// positions are the C library's reading of the text. Found by fuzz_obj_mesh.
TEST(SceneFileReader, ObjZeroWithAHugeExponentReadsAsZero) {
    const std::string path = testing::TempDir() + "objexponent.obj";
    // The 0.5 after the odd number shows that reading goes on at the right place once the exponent
    // has been passed.
    std::ofstream(path) << "v 0 00e3081 0.5\nv 1 1 0\nv 0 1 0\nf 1 2 3\n";
    SceneFile f = parse("\"models\": [{\"name\": \"m\", \"type\": \"mesh\", \"obj\": \"" + path + "\"}]");
    const auto &vertices = f.scene.models[0].mesh.vertices;
    ASSERT_EQ(vertices.size(), 3u);
    // NaN equals nothing, not even itself, so this comparison would fail if the product of zero
    // and infinity got through.
    EXPECT_EQ(vertices[0].y, 0.0);
    EXPECT_EQ(vertices[0].z, 0.5);
    EXPECT_EQ(vertices[1].x, 1.0);
}

// One scene that uses many of the optional keys together, to check how they land in SceneDesc and
// what the reader expands, fills in or reorders on the way.
TEST(SceneFileReader, ReadsGeometryAnimationAndEvents) {
    // The mesh names its parent "n" before that model appears, so parents have to be resolved
    // after all models are read. The events are given with frame 8 before frame 4 on purpose.
    SceneFile f = parse(
        "\"frames\": [3, 9], \"fps\": 30,\n"
        "\"models\": [\n"
        " {\"name\": \"m\", \"type\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]],\n"
        "  \"polygons\": [[0,1,2,3]], \"tagged\": [1, 2], \"clusters\": [{\"name\": \"k\", \"vertices\": [3]}],\n"
        "  \"currentCluster\": \"k\", \"parent\": \"n\", \"visible\": false},\n"
        " {\"name\": \"n\", \"type\": \"null\", \"rotation\": [0, 90, 0]},\n"
        " {\"name\": \"s\", \"type\": \"spline\", \"splineType\": \"bezier\", \"vertices\": [[0,0,0],[3,0,0]]}],\n"
        "\"animation\": [{\"model\": \"n\", \"channel\": \"translation\", \"interpolation\": \"constant\",\n"
        "  \"keys\": [[1, [1, 2, 3]], [4, [4, 5, 6]]]},\n"
        "  {\"model\": \"m\", \"vertex\": 2, \"channel\": \"position.z\", \"keys\": [[1, 0.5]]}],\n"
        "\"events\": [{\"frame\": 8, \"delete\": \"m\"}, {\"frame\": 4, \"reparent\": \"m\", \"parent\": null}]");
    const SceneDesc &s = f.scene;
    EXPECT_EQ(s.firstFrame, 3);
    EXPECT_EQ(s.lastFrame, 9);
    EXPECT_EQ(s.framesPerSecond, 30);
    ASSERT_EQ(s.models.size(), 3u);
    EXPECT_EQ(s.models[0].mesh.polygonSizes, std::vector<int32_t>{4});
    EXPECT_EQ(s.models[0].tagged, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.models[0].currentCluster, "k");
    EXPECT_FALSE(s.models[0].visible);
    EXPECT_EQ(s.models[0].parent, "n");
    // Bezier handles made when the file gives none: a third of the span.
    ASSERT_EQ(s.models[2].spline.handles.size(), 4u);
    EXPECT_DOUBLE_EQ(s.models[2].spline.handles[1].x, 1.0);
    EXPECT_DOUBLE_EQ(s.models[2].spline.handles[2].x, 2.0);
    // A vector channel becomes three curves; the vertex curve one.
    ASSERT_EQ(s.curves.size(), 4u);
    EXPECT_EQ(s.curves[2].channel, 8);  // translation.z
    // The translation's x, y and z are curves 0, 1 and 2, and the second key is [4, 5, 6], so the
    // z curve takes the 6.
    EXPECT_EQ(s.curves[2].keys[1].value, 6);
    EXPECT_EQ(s.curves[2].interpolation, Interpolation::Constant);
    EXPECT_EQ(s.curves[3].vertex, 2);
    // Components count from 0, so the z of "position.z" is 2.
    EXPECT_EQ(s.curves[3].component, 2);
    // Events come in frame order.
    ASSERT_EQ(s.events.size(), 2u);
    // The reparenting at frame 4 now precedes the deletion at frame 8, the reverse of the file.
    EXPECT_EQ(s.events[0].kind, EventKind::Reparent);
    EXPECT_EQ(s.events[1].kind, EventKind::Delete);
}

// Pointers are matched against decoded keys, while columns are counted in the text as written.
TEST(JsonText, LocatesPointersThroughEscapesAndUnicode) {
    JsonText t("{\"a/b\": [1, {\"\\u00e9t\\u00e9\": \"x\"}],\n \"c\": {\"d\": [true, null]}}");
    // In a JSON pointer ~1 stands for a slash inside a key, so this is item 1 of "a/b", the object
    // whose brace is at column 13.
    EXPECT_EQ(t.locate("/a~1b/1").column, 13);
    TextPosition p = t.locate("/a~1b/1/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(p.line, 1);
    // Each escape takes six columns though it stands for one character: the key fills columns 14
    // to 28, and the colon and a space put the value at 31.
    EXPECT_EQ(p.column, 31);
    p = t.locate("/c/d/1");
    EXPECT_EQ(p.line, 2);
    EXPECT_EQ(p.column, 20);
    // Past the values that exist: the deepest one on the way.
    EXPECT_EQ(t.locate("/c/d/7").column, 13);
    // Columns count characters, not bytes.
    EXPECT_EQ(JsonText("{\"\xC3\xA9\": 1}").locate("/\xC3\xA9").column, 7);
}

// The lengths 0 to 8 and 9 cover each remainder by 3 several times, and so endings with no, two
// and one padding characters.
TEST(Base64, RoundTripsEveryLengthAndRefusesGarbage) {
    std::vector<uint8_t> bytes;
    for (int n = 0; n < 10; ++n) {
        auto decoded = decodeBase64(encodeBase64(bytes));
        // An empty input has to give an empty vector and not the empty optional that stands for a
        // refusal.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        // Done after the check, so the first round tests no bytes at all. The values run from 250
        // to 255 and then wrap to 0, which covers bytes above 127 that a signed char would spoil.
        bytes.push_back(uint8_t(250 + n));
    }
    // In order: a lone character; one character with padding, whose 6 bits do not fill a byte;
    // data after padding; a character outside the alphabet; and a second group that begins with
    // padding.
    for (const char *bad : {"A", "A===", "AB=C", "AB*D", "ABCD=A=="}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace saahost::io
