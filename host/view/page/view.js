// The page of `plovenstrand view`: plays the run's glTF file, shows the run's
// messages and falloff preview, and re-runs the scene with the panel's values.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';

const $ = (id) => document.getElementById(id);

const renderer = new THREE.WebGLRenderer({ canvas: $('canvas'), antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
const scene = new THREE.Scene();
scene.background = new THREE.Color(0x30343c);
scene.add(new THREE.HemisphereLight(0xffffff, 0x404050, 1.5));
const sun = new THREE.DirectionalLight(0xffffff, 2);
sun.position.set(3, 5, 4);
scene.add(sun);
const camera = new THREE.PerspectiveCamera(40, 1, 0.01, 10000);
const controls = new OrbitControls(camera, renderer.domElement);

let state = null;      // the server's state: frames, values, the run's files and messages
let result = null;     // the loaded glTF scene
let mixer = null;
let frame = 1;         // the frame shown, a whole number
let playing = false;
let playClock = null;  // when play started, on the clock of requestAnimationFrame; null: at the next tick
let playFrom = 1;      // the frame shown when play started
let bounds = null;     // the bounds of every frame of the result shown, once measured
let framed = false;    // the camera is framed on the first result only, then left to the user

// glTF node names as three.js keeps them (it drops . : / [ ]).
const threeName = (name) => name.replace(/\s/g, '_').replace(/[[\].:/]/g, '');

// Whether an object is one drawn for the curve named so: the name itself, or
// the name with a number after it. Compared as text: a name is never a pattern.
const isCurveObject = (objectName, curve) =>
  objectName.startsWith(curve) && /^\d*$/.test(objectName.slice(curve.length));

function resize() {
  const canvas = renderer.domElement;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (canvas.width !== Math.floor(width * renderer.getPixelRatio()) ||
      canvas.height !== Math.floor(height * renderer.getPixelRatio())) {
    renderer.setSize(width, height, false);
    camera.aspect = width / Math.max(height, 1);
    camera.updateProjectionMatrix();
  }
}

function draw() {
  resize();
  renderer.render(scene, camera);
}

function showFrame(f) {
  const [first, last] = state.frames;
  frame = Math.min(Math.max(Math.round(f), first), last);
  $('frame').value = frame;
  $('frameNumber').textContent = frame;
  if (mixer) mixer.setTime((frame - first) / state.fps);
  if (result) result.updateMatrixWorld(true);
  draw();
}

// The bounds of a geometry's shape with each of its morph targets in full,
// in its own space: the run writes one target a frame, with weight 1.
function morphTargetBounds(geometry) {
  const base = geometry.attributes.position;
  return geometry.morphAttributes.position.map((target) => {
    const box = new THREE.Box3();
    const point = new THREE.Vector3();
    for (let i = 0; i < base.count; ++i) {
      point.fromBufferAttribute(target, i);
      if (geometry.morphTargetsRelative) point.add(new THREE.Vector3().fromBufferAttribute(base, i));
      box.expandByPoint(point);
    }
    return box;
  });
}

// The bounds of everything the run shows at any of its frames: each frame's
// shapes where that frame puts them (a shape's bounds over all its morph
// targets at once, under one frame's node motion, would count poses that
// never happen).
function boundsOfAllFrames() {
  const shapes = [];
  result.traverse((object) => {
    if (!object.geometry || !(object.isMesh || object.isLine) || object.parent.isMesh) return;
    const geometry = object.geometry;
    const morphs = geometry.morphAttributes.position;
    const targets = morphs && morphs.length > 0 && object.morphTargetInfluences ? morphTargetBounds(geometry) : [];
    const rest = new THREE.Box3();
    rest.setFromBufferAttribute(geometry.attributes.position);
    shapes.push({ object, targets, rest });
  });
  const box = new THREE.Box3();
  const [first, last] = state.frames;
  for (let f = first; f <= last; ++f) {
    if (mixer) mixer.setTime((f - first) / state.fps);
    result.updateMatrixWorld(true);
    for (const { object, targets, rest } of shapes) {
      if (!object.visible) continue;
      const shape = new THREE.Box3();
      const influences = object.morphTargetInfluences || [];
      targets.forEach((target, j) => { if (influences[j] > 0) shape.union(target); });
      if (shape.isEmpty()) shape.copy(rest);
      box.union(shape.applyMatrix4(object.matrixWorld));
    }
  }
  showFrame(frame);
  return box;
}

// The result's bounds at all its frames, measured once for each result.
function allBounds() {
  if (!bounds) bounds = boundsOfAllFrames();
  return bounds;
}

// The ground grid: on the lowest point the result reaches, under its middle,
// in square cells of a round size (a power of ten) that the page names, a
// few of them across the result. Its lines fall on the cell size's multiples.
const grid = new THREE.Group();
scene.add(grid);
function placeGrid() {
  grid.clear();
  const box = allBounds();
  if (box.isEmpty()) {
    $('gridScale').textContent = '';
    return;
  }
  const size = box.getSize(new THREE.Vector3());
  const extent = Math.max(size.x, size.z, size.y / 2, 1e-6);
  const cell = 10 ** Math.floor(Math.log10(extent / 2));
  const half = cell * (Math.ceil(extent / cell) + 2);
  const lines = new THREE.GridHelper(2 * half, Math.round((2 * half) / cell), 0x6a7484, 0x464c57);
  const centre = box.getCenter(new THREE.Vector3());
  lines.position.set(Math.round(centre.x / cell) * cell, box.min.y, Math.round(centre.z / cell) * cell);
  lines.material.transparent = true;
  lines.material.opacity = 0.8;
  lines.material.depthWrite = false;
  lines.name = 'ground grid';
  grid.add(lines);
  $('gridScale').textContent = `(cells of ${Number(cell.toPrecision(6))})`;
}

// How much of the canvas's width or height the framed bounds take.
const kFill = 0.9;

// Frames the camera on the union of every frame's bounds, seen from above
// and to the right: fitted on both axes of the canvas, whichever is tighter,
// and centred. The perspective makes the fit a few steps of placing the
// camera and measuring the box's corners on the screen.
function frameCamera() {
  if (!result) return;
  const box = allBounds();
  if (box.isEmpty()) return;
  resize();
  const corners = [];
  for (const x of [box.min.x, box.max.x])
    for (const y of [box.min.y, box.max.y])
      for (const z of [box.min.z, box.max.z]) corners.push(new THREE.Vector3(x, y, z));
  const direction = new THREE.Vector3(0.6, 0.4, 1).normalize();
  const target = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const tanY = Math.tan(THREE.MathUtils.degToRad(camera.fov / 2));
  const tanX = tanY * camera.aspect;
  // A start that sees the whole bounding sphere, on the narrower axis.
  let distance = radius / Math.sin(Math.atan(Math.min(tanX, tanY)));
  const place = () => {
    camera.position.copy(target).addScaledVector(direction, distance);
    camera.near = distance / 1000;
    camera.far = (distance + radius) * 10;
    camera.lookAt(target);
    camera.updateMatrixWorld();
    camera.updateProjectionMatrix();
  };
  for (let step = 0; step < 6; ++step) {
    place();
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const corner of corners) {
      const p = corner.clone().project(camera);
      minX = Math.min(minX, p.x); maxX = Math.max(maxX, p.x);
      minY = Math.min(minY, p.y); maxY = Math.max(maxY, p.y);
    }
    // Centre the box on the screen: move the target across the view by the
    // offset of its middle, in world units at the target's depth.
    const right = new THREE.Vector3().setFromMatrixColumn(camera.matrixWorld, 0);
    const up = new THREE.Vector3().setFromMatrixColumn(camera.matrixWorld, 1);
    target.addScaledVector(right, ((minX + maxX) / 2) * tanX * distance)
      .addScaledVector(up, ((minY + maxY) / 2) * tanY * distance);
    // Then come closer or go back until the wider extent fills kFill, never
    // so close that a corner falls behind the camera.
    const extent = Math.max(maxX - minX, maxY - minY) / 2;
    let nearest = 0;
    for (const corner of corners) nearest = Math.max(nearest, corner.clone().sub(target).dot(direction));
    distance = Math.max(distance * (extent / kFill), nearest * 1.05 + radius * 1e-3);
  }
  place();
  controls.target.copy(target);
  controls.update();
  draw();
}

// The lines of the volume's grid: the run writes each cell (a, b, e, d) of
// the surface as the triangles (a, b, e) and (a, e, d). Sides shared by two
// cells are drawn once, so that the translucent lines keep one strength.
function gridLines(indices) {
  const edges = new Set();
  const out = [];
  for (let i = 0; i + 5 < indices.length; i += 6) {
    const [a, b, e, d] = [indices[i], indices[i + 1], indices[i + 2], indices[i + 5]];
    for (const [p, q] of [[a, b], [b, e], [e, d], [d, a]]) {
      const key = `${Math.min(p, q)},${Math.max(p, q)}`;
      if (edges.has(key)) continue;
      edges.add(key);
      out.push(p, q);
    }
  }
  return out;
}

// Draws the effect's volume as `run --render` draws it: a faint skin with its
// grid over it, both seen through, following the volume's morph targets.
function dressVolume(mesh) {
  const material = mesh.material;
  Object.assign(material, { transparent: true, opacity: 0.1, depthWrite: false });
  const index = mesh.geometry.index;
  if (!index) return;
  const grid = new THREE.BufferGeometry();
  grid.setAttribute('position', mesh.geometry.attributes.position);
  grid.morphAttributes.position = mesh.geometry.morphAttributes.position || [];
  grid.morphTargetsRelative = mesh.geometry.morphTargetsRelative;
  grid.setIndex(gridLines(index.array));
  const lines = new THREE.LineSegments(grid, new THREE.LineBasicMaterial({
    name: 'volume grid', color: 0x8cc7ff, transparent: true, opacity: 0.5, depthWrite: false,
  }));
  lines.renderOrder = 1;
  // The animation drives the mesh's influences; the grid reads the same array.
  if (mesh.morphTargetInfluences) lines.morphTargetInfluences = mesh.morphTargetInfluences;
  mesh.add(lines);
}

// Shows or hides what the toggles name and draws the meshes as they ask.
function applyToggles() {
  if (!result) return;
  const curve = state.referenceCurve ? threeName(state.referenceCurve) : null;
  let weighted = 0;
  result.traverse((object) => {
    const material = object.material;
    if (!material) return;
    if (material.name === 'volume') {
      object.visible = $('showVolume').checked;
    } else if (object.isLine && curve && isCurveObject(object.name, curve)) {
      object.visible = $('showCurve').checked;
    }
    if (object.isMesh) {
      material.wireframe = $('showWireframe').checked;
      if (object.geometry.attributes.color && material.name !== 'volume') {
        weighted += 1;
        if (!material.userData.ownColor) material.userData.ownColor = material.color.clone();
        const showWeights = $('showWeights').checked;
        material.vertexColors = showWeights;
        material.color.copy(showWeights ? new THREE.Color(1, 1, 1) : material.userData.ownColor);
        material.needsUpdate = true;
      }
    }
  });
  $('weightsNote').hidden = !($('showWeights').checked && weighted === 0);
  grid.visible = $('showGrid').checked;
  draw();
}

// Says what the page is waiting for over the canvas; null hides it.
function showLoading(text) {
  $('loading').hidden = text === null;
  if (text !== null) $('loading').textContent = text;
}

const megabytes = (bytes) => (bytes / 1048576).toFixed(1);

// Two frames of the browser: what showLoading wrote is on screen before a
// long step that holds the page.
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

async function loadResult() {
  $('showError').hidden = true;
  if (!state.glb) return;
  try {
    await loadAndShow(state.glb);
  } catch (error) {
    // Too large for the browser's memory, for one: the page stays usable.
    showProblem(`The result could not be shown here: ${error.message}`);
  } finally {
    showLoading(null);
  }
}

// The shapes the result's meshes hold for the GPU: vertices, morph targets,
// and what three.js keeps of them in its textures (four floats per vertex for
// each position and each normal of each target).
function shapeSizes() {
  let vertices = 0, targets = 0, bytes = 0;
  result.traverse((object) => {
    if (!object.isMesh) return;
    const geometry = object.geometry;
    const count = geometry.attributes.position.count;
    const morphs = (geometry.morphAttributes.position || []).length;
    vertices += count;
    targets = Math.max(targets, morphs);
    bytes += count * morphs * 16 * (geometry.morphAttributes.normal ? 2 : 1);
  });
  return { vertices, targets, bytes };
}

function showProblem(text) {
  $('showError').textContent = text;
  $('showError').hidden = false;
}

// A GPU that cannot take what the result asks of it (morph targets beyond
// its memory, for one) says so only through WebGL's error flag, and the page
// would go on drawing still or broken shapes as if they played: it says why
// instead.
function checkDrawing() {
  const gl = renderer.getContext();
  const errors = [];
  for (let error = gl.getError(); error !== gl.NO_ERROR && errors.length < 8; error = gl.getError()) errors.push(error);
  if (errors.length === 0 && !gl.isContextLost()) return;
  const { vertices, targets, bytes } = shapeSizes();
  showProblem(`This browser's WebGL refused part of the result (${vertices.toLocaleString('en')} vertices, ` +
    `${targets} frames of shapes, about ${megabytes(bytes)} MB of them for the GPU): what is drawn may not move ` +
    'as the run did. Run fewer frames or a lighter mesh, or play the glb in Blender.');
}

async function loadAndShow(url) {
  // The file first, with its progress; then the glTF is parsed and the GPU
  // takes its buffers, which with software rendering takes seconds.
  const file = new THREE.FileLoader().setResponseType('arraybuffer');
  showLoading('Loading the result…');
  const data = await file.loadAsync(url, (progress) => {
    showLoading(progress.lengthComputable
      ? `Loading the result: ${megabytes(progress.loaded)} of ${megabytes(progress.total)} MB`
      : `Loading the result: ${megabytes(progress.loaded)} MB`);
  });
  showLoading('Preparing the result…');
  await painted();
  const gltf = await new GLTFLoader().parseAsync(data, '');
  if (result) {
    scene.remove(result);
    result.traverse((object) => {
      if (object.geometry) object.geometry.dispose();
      if (object.material) object.material.dispose();
    });
  }
  result = gltf.scene;
  bounds = null;
  result.traverse((object) => {
    if (object.isMesh && object.material.name === 'volume') dressVolume(object);
  });
  scene.add(result);
  mixer = new THREE.AnimationMixer(result);
  for (const clip of gltf.animations) {
    const action = mixer.clipAction(clip);
    action.setLoop(THREE.LoopOnce);
    action.clampWhenFinished = true;
    action.play();
  }
  // Errors left from before this result are not its own.
  const gl = renderer.getContext();
  for (let n = 0; n < 8 && gl.getError() !== gl.NO_ERROR; ++n);
  showFrame(frame);
  placeGrid();
  if (!framed) {
    frameCamera();
    framed = true;
  }
  applyToggles();
  checkDrawing();
}

// The slider follows the frames of the run shown: each run reads the scene file again.
function applyFrameRange() {
  const [first, last] = state.frames;
  Object.assign($('frame'), { min: first, max: last });
  frame = Math.min(Math.max(frame, first), last);
}

// Lines with each run of repeats said once, with its count: a failure at
// every frame is one line, not one a frame.
function collapseRepeats(lines) {
  const out = [];
  for (let i = 0; i < lines.length;) {
    let j = i + 1;
    while (j < lines.length && lines[j] === lines[i]) ++j;
    out.push(j - i > 1 ? `${lines[i]} (×${j - i})` : lines[i]);
    i = j;
  }
  return out;
}

function showMessages() {
  $('messages').textContent = collapseRepeats(state.messages).join('\n') || '(none)';
  $('summary').textContent = state.summary.map((line) => line.replace(/^summary: /, '')).join('\n');
  $('falloff').hidden = !state.preview;
  $('noPreview').hidden = !!state.preview;
  if (state.preview) $('preview').src = state.preview;
}

// The scene selects nothing: the "Selected elements" scope then has
// nothing to gather, and the effect fails at every frame.
const nothingSelected = () => Array.isArray(state.selection) && state.selection.length === 0;
const kNothingSelected = 'nothing is selected in this scene';
const labelOf = (name) => (state.labels && state.labels[name] && state.labels[name].label) || name;

// A float as the user would have typed it: the effect's values are single
// precision, and a file written from them holds 1.4 as 1.399999976158142;
// the shortest decimal that is the same single-precision number is shown.
function typedNumber(value) {
  if (!Number.isFinite(value)) return String(value);
  const single = Math.fround(value);
  for (let digits = 1; digits <= 17; ++digits) {
    const text = Number(value.toPrecision(digits));
    if (Math.fround(text) === single) return String(text);
  }
  return String(value);
}

const foldedSections = new Set();  // the panel's sections the user folded, by name

function setFolded(fieldset, folded) {
  fieldset.classList.toggle('folded', folded);
  fieldset.querySelector('legend button').setAttribute('aria-expanded', String(!folded));
  if (folded) foldedSections.add(fieldset.dataset.section);
  else foldedSections.delete(fieldset.dataset.section);
}

// The panel as the effect's dialog shows it: its values by section, each
// with the description's label, unit and hint; radio groups boxed together.
// A value the description gives no label is shown by its name. A section
// folds and unfolds by its title, and stays so when the panel is made again.
function makePanel() {
  const panel = $('panel');
  panel.replaceChildren();
  $('noEffect').hidden = state.values.length > 0;
  $('run').disabled = state.values.length === 0;
  const sections = new Map();
  const groups = new Map();
  const sectionOf = (name) => {
    if (!sections.has(name)) {
      const fieldset = document.createElement('fieldset');
      fieldset.dataset.section = name;
      const legend = document.createElement('legend');
      const fold = document.createElement('button');
      fold.type = 'button';
      fold.className = 'fold';
      fold.textContent = name;
      fold.addEventListener('click', () => setFolded(fieldset, !fieldset.classList.contains('folded')));
      legend.append(fold);
      fieldset.append(legend);
      panel.append(fieldset);
      sections.set(name, fieldset);
      setFolded(fieldset, foldedSections.has(name));
    }
    return sections.get(name);
  };
  for (const value of state.values) {
    const shown = (state.labels && state.labels[value.name]) || {};
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.name = value.name;
    input.dataset.type = value.type;
    input.dataset.value = value.name;
    const text = shown.label || value.name;
    if (value.type === 'state') {
      input.type = value.group ? 'radio' : 'checkbox';
      if (value.group) input.name = `group-${value.group}`;
      input.value = value.name;
      input.checked = value.value;
      label.append(input, ` ${text}`);
    } else {
      input.type = value.type === 'float' ? 'number' : 'text';
      if (value.type === 'float') input.step = 'any';
      input.value = value.type === 'float' ? typedNumber(value.value) : value.value;
      input.addEventListener('input', () => markField(input, false));
      label.append(text, input);
      if (shown.unit) {
        const unit = document.createElement('span');
        unit.className = 'unit';
        unit.textContent = shown.unit;
        label.append(unit);
      }
    }
    if (shown.hint) label.title = shown.hint;
    if (value.name === 'targetSelected' && nothingSelected()) {
      const note = document.createElement('span');
      note.className = 'note';
      note.id = 'nothingSelected';
      note.textContent = ` (${kNothingSelected})`;
      label.append(note);
    }
    const section = sectionOf(shown.section || 'Values');
    if (value.group) {
      const key = `${shown.section || ''}/${value.group}`;
      if (!groups.has(key)) {
        const box = document.createElement('div');
        box.className = 'radios';
        box.setAttribute('role', 'radiogroup');
        section.append(box);
        groups.set(key, box);
      }
      groups.get(key).append(label);
    } else {
      section.append(label);
    }
  }
}

// The panel's values as the server takes them: states true or false, floats
// numbers (an empty field is sent as it is, and the server says why it refuses it).
function panelValues() {
  const values = {};
  for (const input of $('panel').querySelectorAll('input')) {
    const name = input.dataset.value;
    if (input.dataset.type === 'state') values[name] = input.checked;
    else if (input.dataset.type === 'float') values[name] = input.value.trim() === '' ? null : Number(input.value);
    else values[name] = input.value;
  }
  return values;
}

// The largest size of a float the server takes, either way from 0.
const kValueBound = 1000000;

function markField(input, wrong) {
  input.classList.toggle('invalid', wrong);
  if (wrong) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// What is wrong with the panel's fields before a run, each said with its
// value's label, its field marked; empty when the run can go.
function panelProblems() {
  const problems = [];
  for (const input of $('panel').querySelectorAll('input[data-type="float"]')) {
    const label = labelOf(input.dataset.value);
    let problem = null;
    // A number field reads '' for text that is no number, as for no text.
    if (input.value.trim() === '' || !input.validity.valid) problem = `${label}: expected a number`;
    else if (!(Math.abs(Number(input.value)) <= kValueBound))
      problem = `${label}: must be from -${kValueBound} to ${kValueBound}`;
    markField(input, problem !== null);
    if (problem) problems.push({ input, problem });
  }
  return problems;
}

// The server's refusal of a value names it by its identifier, first: the
// page says its label instead and marks its field.
function labelledRefusal(text) {
  for (const input of $('panel').querySelectorAll('input')) {
    const name = input.dataset.value;
    if (text.startsWith(`${name} `) || text.startsWith(`no custom value "${name}"`)) {
      markField(input, true);
      return `${labelOf(name)}: ${text.slice(name.length + 1)}`;
    }
  }
  return text;
}

// The falloff plot: the host's falloff for the panel's values as they are
// now, asked of the server at each change; an answer to an older change is
// dropped. `falloffShown` is what the plot draws.
let falloffAsked = 0;
let falloffShown = null;

async function updateFalloffPlot() {
  if (state.values.length === 0) return;
  const asked = ++falloffAsked;
  const problems = panelProblems();
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(panelValues())) query.set(name, String(value));
  let answer, problem = problems.map((p) => p.problem).join('\n');
  if (!problem) {
    try {
      const response = await fetch(`/api/falloff?${query}`);
      answer = await response.json();
      if (!response.ok) problem = labelledRefusal(answer.error);
    } catch (error) {
      problem = `the server did not answer: ${error.message}`;
    }
  }
  if (asked !== falloffAsked) return;
  $('falloffGraph').hidden = false;
  $('falloffProblem').hidden = !problem;
  $('falloffProblem').textContent = problem ? `Not plotted: ${problem}` : '';
  if (problem) return;
  falloffShown = answer;
  drawFalloffPlot(answer);
  document.body.dataset.falloff = String(asked);
}

// Weight up, distance from the curve across, in the scene's units when the
// volume has a size (0 to its radius, the volume's edge), else 0 to 1; the
// start-damping distance dashed.
function drawFalloffPlot({ distance, weight, diameter, startDamping }) {
  const canvas = $('falloffPlot');
  const g = canvas.getContext('2d');
  const width = canvas.width, height = canvas.height;
  const left = 44, right = width - 14, top = 12, bottom = height - 34;
  const radius = Number.isFinite(diameter) && diameter > 0 ? diameter / 2 : 1;
  const most = Math.max(1, ...weight.map((w) => Math.abs(w)));
  const least = Math.min(0, ...weight);
  const x = (d) => left + (d * (right - left));
  const y = (w) => bottom - ((w - least) / (most - least)) * (bottom - top);
  g.clearRect(0, 0, width, height);
  g.font = '11px sans-serif';
  g.lineWidth = 1;
  g.strokeStyle = '#555c68';
  g.fillStyle = '#bbb';
  g.beginPath();
  g.moveTo(left, top); g.lineTo(left, bottom); g.lineTo(right, bottom);
  g.stroke();
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (const w of [...new Set([least, 0, 1, most])]) {
    g.fillText(typedNumber(Number(w.toPrecision(3))), left - 4, y(w));
    g.strokeStyle = '#2e323a';
    g.beginPath(); g.moveTo(left + 1, y(w)); g.lineTo(right, y(w)); g.stroke();
  }
  g.textAlign = 'center';
  g.textBaseline = 'top';
  for (const d of [0, 0.25, 0.5, 0.75, 1]) g.fillText(typedNumber(Number((d * radius).toPrecision(3))), x(d), bottom + 4);
  g.fillText(Number.isFinite(diameter) ? `distance from the curve (the volume's edge at ${typedNumber(radius)})`
    : 'distance from the curve (1: the volume\'s edge)', (left + right) / 2, bottom + 18);
  g.save();
  g.translate(10, (top + bottom) / 2);
  g.rotate(-Math.PI / 2);
  g.fillText('weight', 0, -6);
  g.restore();
  if (startDamping > 0) {
    g.setLineDash([4, 4]);
    g.strokeStyle = '#fc6';
    g.beginPath(); g.moveTo(x(startDamping), top); g.lineTo(x(startDamping), bottom); g.stroke();
    g.setLineDash([]);
  }
  g.strokeStyle = '#8cc7ff';
  g.lineWidth = 2;
  g.beginPath();
  distance.forEach((d, i) => (i === 0 ? g.moveTo(x(d), y(weight[i])) : g.lineTo(x(d), y(weight[i]))));
  g.stroke();
}

async function run() {
  for (const input of $('panel').querySelectorAll('input')) markField(input, false);
  const problems = panelProblems();
  if (problems.length > 0) {
    $('runError').textContent = problems.map((p) => p.problem).join('\n');
    $('runError').hidden = false;
    problems[0].input.focus();
    return;
  }
  $('run').disabled = true;
  $('run').textContent = 'Running…';
  $('runError').hidden = true;
  $('valuesDiffer').hidden = true;
  const sent = panelValues();
  showLoading('Running the scene…');
  try {
    const response = await fetch('/api/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(sent),
    });
    const answer = await response.json();
    if (!response.ok) {
      const refusal = response.status === 400 ? labelledRefusal(answer.error) : answer.error;
      const lines = collapseRepeats(refusal.replace(/\n$/, '').split('\n'));
      // The one failure a new user meets first: say why before the effect's own lines.
      if (sent.targetSelected === true && nothingSelected())
        lines.unshift(`${labelOf('targetSelected')}: ${kNothingSelected}, so the effect has nothing to gather ` +
          `and fails at every frame. Choose ${labelOf('targetScene')}, or list models in the scene file's "selection".`);
      $('runError').textContent = lines.join('\n') + (answer.code ? `\n(exit code ${answer.code})` : '');
      $('runError').hidden = false;
      // The panel now differs from the run on view: say so, and offer its values back.
      $('valuesDiffer').hidden = false;
      return;
    }
    state = answer;
    applyFrameRange();
    showMessages();
    await loadResult();
  } catch (error) {
    $('runError').textContent = `the server did not answer: ${error.message}`;
    $('runError').hidden = false;
  } finally {
    showLoading(null);
    $('run').disabled = false;
    $('run').textContent = 'Run';
    document.body.dataset.run = state.run;
  }
}

// Play keeps the run's rate on the clock: each tick shows the frame that is
// due now, whatever the ticks between were, so that a frame slow to draw
// drops the frames it took the time of rather than slowing the play.
function tick(time) {
  if (playing && state) {
    if (playClock === null) {
      playClock = time;
      playFrom = frame;
    }
    const [first, last] = state.frames;
    const speed = Number($('speed').value);
    let due = playFrom + Math.floor(((time - playClock) / 1000) * state.fps * speed);
    if (due > last) {
      if ($('loop').checked) {
        due = first + ((due - first) % (last - first + 1));
      } else {
        due = last;
        setPlaying(false);
      }
    }
    if (due !== frame) showFrame(due);
  }
  requestAnimationFrame(tick);
}

function setPlaying(on) {
  // Play from the start again when the last frame is shown and play would
  // stop there at once.
  if (on && !$('loop').checked && state && frame >= state.frames[1]) showFrame(state.frames[0]);
  playing = on;
  playClock = null;
  $('play').textContent = on ? 'Pause' : 'Play';
}

function stepFrame(by) {
  setPlaying(false);
  showFrame(frame + by);
}

// A field being typed in keeps its keys, and so does the speed list; a
// button, check box or radio button reached with Tab keeps Space and Enter,
// a radio button its arrows; the frame slider keeps Home and End (its first
// and last frames). A click with the mouse leaves no focus on such controls
// (below), so that Space then plays and pauses.
function typingIn(element) {
  if (element.tagName === 'TEXTAREA' || element.tagName === 'SELECT' || element.isContentEditable) return true;
  return element.tagName === 'INPUT' && !['range', 'checkbox', 'radio', 'button'].includes(element.type);
}

const isPressable = (element) => element.tagName === 'BUTTON' ||
  (element.tagName === 'INPUT' && ['checkbox', 'radio', 'button'].includes(element.type));

function ownsKey(element, key) {
  if (typingIn(element)) return true;
  if (isPressable(element) && (key === ' ' || key === 'Enter')) return true;
  if (element.type === 'radio' && key.startsWith('Arrow')) return true;
  return element === $('frame') && (key === 'Home' || key === 'End');
}

function onKey(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || !state || ownsKey(event.target, event.key)) return;
  switch (event.key) {
    case ' ':
      if (!event.repeat) setPlaying(!playing);
      break;
    case 'ArrowLeft':
      stepFrame(-1);
      break;
    case 'ArrowRight':
      stepFrame(1);
      break;
    case 'Home':
      frameCamera();
      break;
    case 'f':
    case 'F':
      frameCamera();
      break;
    default:
      return;
  }
  event.preventDefault();
}

async function start() {
  state = await (await fetch('/api/state')).json();
  document.title = `${state.scene}: plovenstrand view`;
  $('title').textContent = state.scene;
  frame = state.frames[0];
  applyFrameRange();
  makePanel();
  showMessages();
  updateFalloffPlot();
  await loadResult();
  $('panel').addEventListener('input', updateFalloffPlot);
  $('panel').addEventListener('change', updateFalloffPlot);
  $('play').addEventListener('click', () => setPlaying(!playing));
  $('frameAll').addEventListener('click', frameCamera);
  $('speed').addEventListener('change', () => { playClock = null; });
  document.addEventListener('keydown', onKey);
  // A control clicked with the mouse (detail: the click count; 0 from the
  // keyboard) gives the focus back to the page, for the viewer's keys.
  document.addEventListener('click', (event) => {
    if (event.detail > 0 && isPressable(event.target)) event.target.blur();
  });
  $('frame').addEventListener('input', () => {
    setPlaying(false);
    showFrame(Number($('frame').value));
  });
  for (const id of ['showVolume', 'showCurve', 'showWeights', 'showWireframe', 'showGrid'])
    $(id).addEventListener('change', applyToggles);
  $('run').addEventListener('click', run);
  $('restoreValues').addEventListener('click', () => {
    makePanel();
    updateFalloffPlot();
    $('valuesDiffer').hidden = true;
    $('runError').hidden = true;
  });
  controls.addEventListener('change', draw);
  window.addEventListener('resize', draw);
  requestAnimationFrame(tick);
  document.body.dataset.run = state.run;
  document.body.dataset.ready = 'true';
}

// What the browser test reads: the world position of every vertex of a mesh
// at the frame shown, morph targets applied.
window.plovenstrandView = {
  vertices(meshName) {
    const mesh = result && result.getObjectByName(threeName(meshName));
    if (!mesh || !mesh.isMesh) return null;
    mesh.updateMatrixWorld(true);
    const out = [];
    const point = new THREE.Vector3();
    for (let i = 0; i < mesh.geometry.attributes.position.count; ++i) {
      mesh.getVertexPosition(i, point);
      mesh.localToWorld(point);
      out.push([point.x, point.y, point.z]);
    }
    return out;
  },
  // The falloff the plot draws now: {distance, weight, diameter, startDamping}.
  falloffPlot() {
    return falloffShown;
  },
  // The names of the meshes drawn in their vertices' colours (the weights).
  colouredMeshes() {
    const names = [];
    if (result) result.traverse((object) => {
      if (object.isMesh && object.material.vertexColors && object.geometry.attributes.color) names.push(object.name);
    });
    return names;
  },
  // The names of the lines drawn for the reference curve, shown or not.
  curveLines() {
    const names = [];
    if (result) result.traverse((object) => {
      if (object.isLine && state.referenceCurve && isCurveObject(object.name, threeName(state.referenceCurve)))
        names.push(`${object.name}:${object.visible}`);
    });
    return names;
  },
};

start();
