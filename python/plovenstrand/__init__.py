"""The plovenstrand curve-volume effect, from Python.

``run`` runs a scene file as ``plovenstrand run`` does and gives its
results as numpy arrays; ``Scene`` is a live scene built from numpy arrays,
evaluated frame by frame. See docs/python.md.
"""

import json
import math
import numbers
import os

from . import _native

__all__ = ["Error", "Result", "Scene", "description", "run"]


class Error(Exception):
    """A failed run or scene, as the command line reports it.

    ``str(error)`` is what ``plovenstrand run`` prints on stderr;
    ``exit_code`` is its exit code; for a refused file, ``file``, ``line``
    and ``column`` say where and ``message`` what (else they are None and
    ``message`` is the text).
    """

    exit_code = 1
    file = None
    line = None
    column = None
    message = ""
    result = None  # with exit code 6: the frames that were evaluated


_native._set_error_type(Error)

# The options of `plovenstrand run`, by their names here, with their defaults.
_RUN_OPTIONS = {
    "frame_limit": None,
    "out_dir": "",
    "obj": False,
    "pc2": False,
    "skin": False,
    "render": False,
    "render_size": (640, 480),
    "weights": False,
    "report": "",
    "trace": "",
    "fail": (),
    "save": "",
    "plugin": "",
    "description": "",
    "values": None,
    "threads": None,
}

_RUN_FAILED = 6


class Result:
    """The results of one run."""

    def __init__(self, native):
        self._native = native

    @property
    def frames(self):
        """The evaluated frames, in order."""
        return self._native.frames

    @property
    def models(self):
        """Names of the recorded models (meshes, curves, the effect's icon)."""
        return self._native.models

    def vertices(self, model, frame):
        """Global positions of a model's vertices at a frame: float32, n x 3."""
        return self._native.vertices(model, frame)

    @property
    def messages(self):
        """The status bar of the run: (level, text) pairs, in order."""
        return self._native.messages

    @property
    def output(self):
        """What ``plovenstrand run`` prints on stdout."""
        return self._native.output

    @property
    def warnings(self):
        """What ``plovenstrand run`` prints on stderr (warnings only)."""
        return self._native.errors

    @property
    def gathered(self):
        """The gathering report's rows: one dict per gathered vertex or object."""
        return self._native.gathered

    @property
    def considered(self):
        """The gathering report's models: one dict per model considered."""
        return self._native.considered


def run(path, frames=None, **options):
    """Runs the scene file at ``path`` as ``plovenstrand run`` does.

    ``frames=(first, last)`` overrides the file's range; the options are
    those of the command line (``out_dir``, ``obj``, ``values`` as a dict,
    ...). Raises ``Error`` with the command line's message, position and
    exit code when it would fail.
    """
    unknown = sorted(set(options) - set(_RUN_OPTIONS))
    if unknown:
        raise TypeError("run() got unknown options: " + ", ".join(unknown))
    given = {**_RUN_OPTIONS, **options}
    values = given["values"]
    given["values"] = "" if values is None else _values_json(values)
    for name in ("out_dir", "report", "save", "plugin", "description"):
        given[name] = _path(given[name], name)
    if isinstance(given["fail"], (str, bytes)):
        raise TypeError("fail must be a list of rules such as "
                        "[\"SAA_modelGetType:1:95\"], not a single string")
    given["fail"] = list(given["fail"])
    threads = given["threads"]
    if threads is not None and (isinstance(threads, bool)
                                or not isinstance(threads, numbers.Integral)):
        raise TypeError("threads must be a whole number from 1 to 256 or None, "
                        f"not {type(threads).__name__}")
    if threads is not None and not -2**63 <= threads < 2**63:
        raise ValueError(f"threads must be from 1 to 256, not {threads}")
    given["render_size"] = tuple(given["render_size"])
    native = _native.run(_path(path, "path"), tuple(frames) if frames else None,
                         **given)
    if native.exit_code == 0:
        return Result(native)
    error = native.error()
    if native.exit_code == _RUN_FAILED:
        error.result = Result(native)
    raise error


def description(path=None):
    """The effect's description as a dict: its custom values (``name``,
    ``type``, ``default``, ``group`` and, where the file gives them,
    ``label``, ``section``, ``unit``, ``hint``), curves and dialog. Without
    ``path``, the file the module uses by default (effects/plovenstrand.json
    beside the program)."""
    if path is None:
        path = os.path.join(_native.program_folder, "effects", "plovenstrand.json")
    with open(path, encoding="utf-8") as file:
        return json.load(file)


class Scene:
    """A live host scene: models from numpy arrays, an effect, frames.

    Models are added first; ``create_effect`` (or the first ``set_frame``)
    builds the scene as a scene file would. Only one scene holds the host
    at a time: a new Scene once built, ``Scene.open`` or ``run`` closes the
    one before.
    """

    def __init__(self, fps=24.0):
        self._native = _native.Scene(float(fps))

    @classmethod
    def open(cls, path, plugin="", description=""):
        """A scene saved by ``save`` (or any scene file), its effect restored."""
        scene = cls.__new__(cls)
        scene._native = _native.Scene.open(_path(path, "path"),
                                           _path(plugin, "plugin"),
                                           _path(description, "description"))
        return scene

    def add_mesh(self, name, vertices, polygons, translation=None,
                 rotation=None, scaling=None, polygon_sizes=None,
                 tagged=None, clusters=None, current_cluster=None):
        """A mesh: vertices n x 3, polygons as lists of vertex indices. With
        ``polygon_sizes``, ``polygons`` is one flat array of vertex indices
        that the polygons take in turn, ``polygon_sizes[i]`` for polygon i
        (as a Blender mesh's loops and loop totals give them). ``tagged``:
        the tagged vertices' indices; ``clusters``: named sets of vertex
        indices, {name: indices}; ``current_cluster``: one of their names."""
        placement = _placement(translation, rotation, scaling)
        if tagged is not None:
            placement["tagged"] = _indices(tagged)
        if clusters is not None:
            placement["clusters"] = [{"name": str(cluster), "vertices": _indices(members)}
                                     for cluster, members in clusters.items()]
        if current_cluster is not None:
            placement["currentCluster"] = str(current_cluster)
        if polygon_sizes is None:
            self._native.add_mesh(name, vertices,
                                  [list(p) for p in polygons], placement)
        else:
            self._native.add_mesh_flat(name, vertices, polygon_sizes,
                                       polygons, placement)

    def add_curve(self, name, points, kind="nurbs", degree=3, knots=None,
                  handles=None, closed=False, step=None, translation=None,
                  rotation=None, scaling=None):
        """A curve: kind "nurbs" (points n x 3 or n x 4 with weights),
        "bezier" (handles 2n x 3, in then out per point; smooth when None)
        or "linear"; ``step`` as in scene files (display samples per span,
        and the effect's frame count on the reference curve)."""
        self._native.add_curve(name, points, kind, degree,
                               None if knots is None else list(knots),
                               handles, closed,
                               None if step is None else int(step),
                               _placement(translation, rotation, scaling))

    def add_null(self, name, translation=None, rotation=None, scaling=None):
        """A null: a placed model without geometry (an object the effect
        can move whole)."""
        self._native.add_null(name, _placement(translation, rotation, scaling))

    def create_effect(self, curve, values=None, clamp=((1, 1),), plugin="",
                      description="", selection=()):
        """Builds the scene and creates the effect on ``curve`` with custom
        ``values`` and the Clamp curve's (frame, value) keys; ``selection``
        names the models of the host's selection (the effect's "selected
        elements")."""
        self._native.create_effect(curve, _values_json(values or {}),
                                   [tuple(k) for k in clamp],
                                   [str(name) for name in selection],
                                   _path(plugin, "plugin"),
                                   _path(description, "description"))

    def set_frame(self, frame):
        """Evaluates the scene at ``frame`` (without the GIL)."""
        self._native.set_frame(int(frame))

    @property
    def frame(self):
        return self._native.frame

    def set_points(self, model, points, handles=None):
        """Replaces a curve's points (a mesh's vertices) from the next
        evaluation on; same count, n x 3 (n x 4 with NURBS weights)."""
        self._native.set_points(model, points, handles)

    def vertices(self, model, to=None):
        """Global positions of a model's evaluated points: float32, n x 3.
        With ``to``, an affine 4 x 4 matrix for column vectors, the
        positions multiplied by it (in double precision, then rounded)."""
        return self._native.vertices(model, to)

    def matrix(self, model):
        """The model's global matrix at the current frame: float64 4 x 4,
        for column vectors."""
        return self._native.matrix(model)

    def gathering(self):
        """What the effect holds gathered: a dict with ``clamped``,
        ``objects`` (whole objects rather than vertices), ``problems`` and
        ``models``: for each model of the scene by name, ``considered``,
        ``gathered``, ``not_taken`` (why nothing was taken, or None),
        ``vertices`` (the gathered vertices' indices, int32) and
        ``weights`` (their weights, float32; an object's one weight)."""
        return self._native.gathering()

    def clamp(self):
        """Clamps at the current frame (a Clamp key of 1) and evaluates it."""
        self._native.clamp()

    def unclamp(self):
        """Unclamps at the current frame (a Clamp key of 0) and evaluates it."""
        self._native.unclamp()

    def save(self, path):
        """Saves the scene as a scene file, the effect's state with it."""
        self._native.save(_path(path, "path"))

    @property
    def messages(self):
        """The status bar so far: (level, text) pairs, in order."""
        return self._native.messages

    @property
    def models(self):
        return self._native.models


def _path(value, name):
    """A path (str, bytes or os.PathLike) as the bytes the system takes; a
    NUL, which would end the path early, is refused."""
    path = os.fsencode(os.fspath(value))
    if b"\0" in path:
        raise ValueError(f"{name} holds a NUL character: {path!r}")
    return path


def _placement(translation, rotation, scaling):
    return {"translation": _triple(translation, "translation"),
            "rotation": _triple(rotation, "rotation"),
            "scaling": _triple(scaling, "scaling")}


def _indices(values):
    return [int(v) for v in values]


def _triple(value, name):
    if value is None:
        return None
    values = list(value)
    if len(values) != 3:
        raise ValueError(f"{name} must be 3 numbers, not {len(values)}")
    return [_finite(v, f"{name}[{i}]") for i, v in enumerate(values)]


def _finite(value, name):
    """``value`` as a float, or an error that names it and says why not."""
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        raise ValueError(f"{name} is too large to be a number of the scene "
                         "(from -1000000 to 1000000)") from None
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, "
                        f"not {type(value).__name__}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {number}")
    return number


def _values_json(values):
    """Custom values by name as the JSON object the host reads, each number
    checked here so that an error names the value; other types go on to the
    host, which says what it takes."""
    if not isinstance(values, dict):
        raise TypeError("values must be a dict of custom value names to "
                        f"values, not {type(values).__name__}")
    checked = {}
    for name, value in values.items():
        if not isinstance(name, str):
            raise TypeError(f"values: the name {name!r} is not a string")
        if isinstance(value, numbers.Real) and not isinstance(value, bool):
            number = _finite(value, f"values[{name!r}]")
            value = int(value) if isinstance(value, numbers.Integral) else number
        checked[name] = value
    return json.dumps(checked, allow_nan=False)
