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

function frameCamera() {
  const box = new THREE.Box3().setFromObject(result);
  if (box.isEmpty()) return;
  const center = box.getCenter(new THREE.Vector3());
  const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1e-3);
  const distance = radius / Math.sin(THREE.MathUtils.degToRad(camera.fov / 2));
  camera.position.copy(center).add(new THREE.Vector3(0.6, 0.4, 1).normalize().multiplyScalar(distance));
  camera.near = distance / 1000;
  camera.far = distance * 10;
  camera.updateProjectionMatrix();
  controls.target.copy(center);
  controls.update();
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
  draw();
}

async function loadResult() {
  if (!state.glb) return;
  const gltf = await new GLTFLoader().loadAsync(state.glb);
  if (result) {
    scene.remove(result);
    result.traverse((object) => {
      if (object.geometry) object.geometry.dispose();
      if (object.material) object.material.dispose();
    });
  }
  result = gltf.scene;
  scene.add(result);
  mixer = new THREE.AnimationMixer(result);
  for (const clip of gltf.animations) {
    const action = mixer.clipAction(clip);
    action.setLoop(THREE.LoopOnce);
    action.clampWhenFinished = true;
    action.play();
  }
  showFrame(frame);
  if (!framed) {
    frameCamera();
    framed = true;
  }
  applyToggles();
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
  $('preview').hidden = !state.preview;
  $('noPreview').hidden = !!state.preview;
  if (state.preview) $('preview').src = state.preview;
}

function makePanel() {
  const panel = $('panel');
  panel.replaceChildren();
  $('noEffect').hidden = state.values.length > 0;
  $('run').disabled = state.values.length === 0;
  const groups = new Map();
  for (const value of state.values) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.name = value.name;
    input.dataset.type = value.type;
    if (value.type === 'state') {
      input.type = value.group ? 'radio' : 'checkbox';
      if (value.group) input.name = `group-${value.group}`;
      input.value = value.name;
      input.checked = value.value;
      input.dataset.value = value.name;
      label.append(input, ` ${value.name}`);
    } else {
      input.type = value.type === 'float' ? 'number' : 'text';
      if (value.type === 'float') input.step = 'any';
      input.value = value.value;
      input.dataset.value = value.name;
      label.append(`${value.name}`, input);
    }
    if (value.group) {
      if (!groups.has(value.group)) {
        const fieldset = document.createElement('fieldset');
        const legend = document.createElement('legend');
        legend.textContent = value.group;
        fieldset.append(legend);
        panel.append(fieldset);
        groups.set(value.group, fieldset);
      }
      groups.get(value.group).append(label);
    } else {
      panel.append(label);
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

async function run() {
  $('run').disabled = true;
  $('run').textContent = 'Running…';
  $('runError').hidden = true;
  $('valuesDiffer').hidden = true;
  try {
    const response = await fetch('/api/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(panelValues()),
    });
    const answer = await response.json();
    if (!response.ok) {
      const lines = collapseRepeats(answer.error.replace(/\n$/, '').split('\n'));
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
    $('run').disabled = false;
    $('run').textContent = 'Run';
    document.body.dataset.run = state.run;
  }
}

let lastTime = null;
function tick(time) {
  if (playing && state && lastTime !== null) {
    const [first, last] = state.frames;
    const next = frame + 1;
    if ((time - lastTime) * state.fps >= 1000) {
      showFrame(next > last ? first : next);
      lastTime = time;
    }
  } else {
    lastTime = time;
  }
  requestAnimationFrame(tick);
}

function setPlaying(on) {
  playing = on;
  $('play').textContent = on ? 'Pause' : 'Play';
}

async function start() {
  state = await (await fetch('/api/state')).json();
  document.title = `${state.scene}: plovenstrand view`;
  $('title').textContent = state.scene;
  frame = state.frames[0];
  applyFrameRange();
  makePanel();
  showMessages();
  await loadResult();
  $('play').addEventListener('click', () => setPlaying(!playing));
  $('frame').addEventListener('input', () => {
    setPlaying(false);
    showFrame(Number($('frame').value));
  });
  for (const id of ['showVolume', 'showCurve', 'showWeights', 'showWireframe'])
    $(id).addEventListener('change', applyToggles);
  $('run').addEventListener('click', run);
  $('restoreValues').addEventListener('click', () => {
    makePanel();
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
