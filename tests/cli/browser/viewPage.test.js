// The page of `plovenstrand view` in a real browser: Debian's Chromium,
// headless, driven over the DevTools protocol by puppeteer-core.
//   node viewPage.test.js PROGRAM SCENE.json [--framing SCENE.json]... [--play SCENE.json]...
//                         [--screenshot FILE.png]
// SCENE must have a mesh "rod" and the effect's Power. Each --framing scene is
// opened in a 1024 x 700 window to check how the view frames it (with
// --screenshot, its picture is written beside FILE as view-NAME.png); a
// --framing scene also named with --play is played there for a second, which
// must keep the scene's rate. Exits 0
// when every check passes, 1 when one fails, 77 (skipped) when Chromium or
// puppeteer-core is missing.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const SKIPPED = 77;
const startTime = Date.now();
const [program, scenePath] = process.argv.slice(2);
const screenshotAt = process.argv.indexOf('--screenshot');
const screenshotFile = screenshotAt > 0 ? process.argv[screenshotAt + 1] : null;
const framingScenes = process.argv.flatMap((arg, i) => (arg === '--framing' ? [process.argv[i + 1]] : []));
const playScenes = process.argv.flatMap((arg, i) => (arg === '--play' ? [process.argv[i + 1]] : []));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const MESH = 'rod';
// Not a single-precision number: the panel must show it as typed.
const POWER = 50.3;
// A value as a file written from single precision holds it (12.3 as
// 12.300000190734863): the page must show 12.3. Both the view's scene and the
// plain run take it.
const START_DAMPING = Math.fround(12.3);

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIPPED);
}

if (!program || !scenePath) {
  console.error('usage: node viewPage.test.js PROGRAM SCENE.json [--framing SCENE.json]... [--screenshot FILE.png]');
  process.exit(2);
}
if (!fs.existsSync(chromium)) skip(`no Chromium at ${chromium} (apt-get install chromium; scripts/install-deps.sh installs it)`);
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (error) {
  skip('puppeteer-core is not installed (scripts/install-deps.sh runs npm ci)');
}

let failures = 0, passes = 0;
function check(ok, what, detail = '') {
  if (process.env.VIEW_TEST_TIMES) console.log(`[${((Date.now() - startTime) / 1000).toFixed(1)} s]`);
  if (ok) ++passes;
  else ++failures;
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${!ok && detail ? `: ${detail}` : ''}`);
}

// The world positions of MESH's vertices at the last frame of a plain
// `plovenstrand run` of the scene with `values` set, from its OBJ files.
function hostPositions(work, values) {
  const scene = JSON.parse(fs.readFileSync(scenePath, 'utf8'));
  Object.assign(scene.effect.values, { StDamp: START_DAMPING }, values);
  const copy = path.join(work, path.basename(scenePath));
  fs.writeFileSync(copy, JSON.stringify(scene));
  const out = path.join(work, 'out');
  execFileSync(program, ['run', copy, '--out', out, '--obj', '--no-progress'], { stdio: 'pipe' });
  const last = String(scene.frames[1]).padStart(4, '0');
  const obj = fs.readFileSync(path.join(out, `${path.basename(scenePath, '.json')}_${last}.obj`), 'utf8');
  const positions = [];
  let inMesh = false;
  for (const line of obj.split('\n')) {
    if (line.startsWith('o ')) inMesh = line.slice(2).trim() === MESH;
    else if (inMesh && line.startsWith('v ')) positions.push(line.split(/\s+/).slice(1, 4).map(Number));
  }
  return positions;
}

// True when every expected position is one of the page's vertices.
function samePositions(expected, shown) {
  if (!shown || expected.length === 0) return false;
  return expected.every((e) => shown.some((s) => s.every((c, i) => Math.abs(c - e[i]) < 1e-4)));
}

// A copy of the scene in `folder` whose reference curve has a name that is no
// valid pattern, with `change` applied to the file's JSON.
function writeViewScene(folder, change = () => {}) {
  const scene = JSON.parse(fs.readFileSync(scenePath, 'utf8'));
  const curve = scene.effect.curve;
  const renamed = `${curve} (copy`;
  for (const model of scene.models) if (model.name === curve) model.name = renamed;
  for (const animated of scene.animation || []) if (animated.model === curve) animated.model = renamed;
  scene.effect.curve = renamed;
  scene.effect.values.StDamp = START_DAMPING;
  change(scene);
  fs.mkdirSync(folder, { recursive: true });
  const copy = path.join(folder, path.basename(scenePath));
  fs.writeFileSync(copy, JSON.stringify(scene));
  return copy;
}

// Clicks Run and waits for the button to come back: with a new result, or
// with the run's error. Returns the error shown, '' for none.
async function clickRun(page) {
  const run = await page.$eval('body', (body) => body.dataset.run);
  await page.click('#run');
  await page.waitForFunction((r) => !document.getElementById('run').disabled &&
    (document.body.dataset.run !== r || !document.getElementById('runError').hidden), { timeout: 60000 }, run);
  return page.$eval('#runError', (e) => (e.hidden ? '' : e.textContent));
}

// Starts `view` on the scene; resolves with the process and its address.
function startView(viewScene) {
  return new Promise((resolve, reject) => {
    const view = spawn(program, ['view', viewScene], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`no address within 60 s:\n${output}`)), 60000);
    const take = (chunk) => {
      output += chunk;
      const address = /view: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (address) {
        clearTimeout(timer);
        resolve({ view, address: address[1], output: () => output });
      }
    };
    view.stdout.on('data', take);
    view.stderr.on('data', take);
    view.on('exit', (code) => reject(new Error(`view ended with ${code} before serving:\n${output}`)));
  });
}

// Gives the page's documents `window.canvasPixels()`: the canvas's RGBA
// pixels with its width and height, read in the page.
function readCanvasPixels(page) {
  return page.evaluateOnNewDocument(() => {
    window.canvasPixels = () => {
      const source = document.getElementById('canvas');
      const copy = document.createElement('canvas');
      copy.width = source.width;
      copy.height = source.height;
      const context = copy.getContext('2d');
      context.drawImage(source, 0, 0);
      return { pixels: context.getImageData(0, 0, copy.width, copy.height).data, width: copy.width, height: copy.height };
    };
  });
}

// The canvas's pixels: how many differ from the background, and a digest.
async function canvasPicture(page) {
  return page.evaluate(() => {
    const { pixels } = window.canvasPixels();
    let drawn = 0, digest = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (Math.abs(pixels[i] - 0x30) + Math.abs(pixels[i + 1] - 0x34) + Math.abs(pixels[i + 2] - 0x3c) > 24) ++drawn;
      digest = (digest * 31 + pixels[i] + 7 * pixels[i + 1] + 13 * pixels[i + 2]) >>> 0;
    }
    return { drawn: drawn / (pixels.length / 4), digest };
  });
}

// Runs `action` and counts the canvas's pixels it changed.
async function pixelsChangedBy(page, action) {
  const grab = () => page.evaluate(() => {
    const { pixels } = window.canvasPixels();
    const before = window.viewTestPixels;
    window.viewTestPixels = pixels;
    if (!before || before.length !== pixels.length) return -1;
    let changed = 0;
    for (let i = 0; i < pixels.length; i += 4)
      if (pixels[i] !== before[i] || pixels[i + 1] !== before[i + 1] || pixels[i + 2] !== before[i + 2]) ++changed;
    return changed;
  });
  await grab();
  await action();
  return grab();
}

// The rectangle of the canvas's drawn pixels (those not the background), as
// fractions of the canvas: [left, top, right, bottom], or null when blank.
function drawnRectangle(page) {
  return page.evaluate(() => {
    const { pixels, width, height } = window.canvasPixels();
    let left = Infinity, top = Infinity, right = -1, bottom = -1;
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const i = (y * width + x) * 4;
        if (Math.abs(pixels[i] - 0x30) + Math.abs(pixels[i + 1] - 0x34) + Math.abs(pixels[i + 2] - 0x3c) <= 24) continue;
        left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
      }
    if (right < 0) return null;
    return [left / width, top / height, (right + 1) / width, (bottom + 1) / height];
  });
}

// Shows `frame` as the slider does.
async function scrubTo(page, frame) {
  await page.$eval('#frame', (slider, f) => {
    slider.value = f;
    slider.dispatchEvent(new Event('input'));
  }, frame);
}

// Plays from the first frame at each speed, for as long as the scene's
// frames last (at most 3 s), noting each frame shown with the time of the
// browser's frame that showed it: the frames shown must follow the clock at
// the scene's rate times the speed, those between them dropped, however
// slowly the browser draws (software WebGL draws a large mesh a few times a
// second, fewer on a busy machine).
async function checkRealTimePlay(page, viewScene, name) {
  const fps = JSON.parse(fs.readFileSync(viewScene, 'utf8')).fps || 24;
  const [first, last] = await page.$eval('#frame', (e) => [Number(e.min), Number(e.max)]);
  for (const speed of ['1', '0.5']) {
    await page.select('#speed', speed);
    await scrubTo(page, first);
    await page.evaluate(() => {
      document.activeElement.blur();
      window.viewTestShown = [];
      window.viewTestWatch = new MutationObserver(() => window.viewTestShown.push(
        [document.timeline.currentTime, Number(document.getElementById('frameNumber').textContent)]));
      window.viewTestWatch.observe(document.getElementById('frameNumber'), { childList: true, characterData: true, subtree: true });
    });
    await page.keyboard.press('Space');
    await sleep(Math.min(3000, ((last - first - 2) / (fps * Number(speed))) * 1000));
    await page.keyboard.press('Space');
    const shown = await page.evaluate(() => { window.viewTestWatch.disconnect(); return window.viewTestShown; });
    const rate = fps * Number(speed);
    const [t0, f0] = shown[0] || [0, 0];
    const [t1, f1] = shown[shown.length - 1] || [0, 0];
    const off = shown.filter(([t, f]) => Math.abs(f - f0 - ((t - t0) / 1000) * rate) > 1.5);
    check(shown.length >= 2 && t1 - t0 >= 300 && off.length === 0,
      `${name}: play at ${speed}x keeps the rate (${rate} frames a second: ${f1 - f0} frames on in ` +
      `${((t1 - t0) / 1000).toFixed(2)} s, ${shown.length} of them drawn)`,
      `off the clock: ${JSON.stringify(off.map(([t, f]) => [Math.round(t - t0), f]))}`);
  }
  await page.select('#speed', '1');
}

// The falloff plot follows the panel as it is edited, before any run, from
// the host's falloff: Straight line with Start Damping s and Power p is full
// weight p out to s, then falls in a straight line to 0 at the volume's edge.
// The server refuses bad values for it as it does for a run.
async function checkFalloffPlot(page) {
  const plotDigest = () => page.$eval('#falloffPlot', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let digest = 0;
    for (let i = 0; i < data.length; ++i) digest = (digest * 31 + data[i]) >>> 0;
    return digest;
  });
  const edit = (name, text) => page.$eval(`#panel input[data-value="${name}"]`, (input, t) => {
    input.value = t;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
  const run = await page.$eval('body', (body) => body.dataset.run);
  const before = await plotDigest();
  await page.click('#panel input[data-value="dampingSpl1"]');
  await edit('Power', '25');
  let plot = null;
  try {
    await page.waitForFunction(() => {
      const shown = window.plovenstrandView.falloffPlot && window.plovenstrandView.falloffPlot();
      return shown && Math.abs(shown.weight[0] - 0.25) < 1e-6;
    }, { timeout: 10000 });
    plot = await page.evaluate(() => window.plovenstrandView.falloffPlot());
  } catch (error) {
    // No plot: the check below says so.
  }
  const start = START_DAMPING / 100;
  const wrong = plot ? plot.distance.filter((x, i) =>
    Math.abs(plot.weight[i] - (x <= start ? 0.25 : (0.25 * (1 - x)) / (1 - start))) > 1e-5) : [];
  check(plot && plot.distance.length > 50 && wrong.length === 0 && plot.diameter === 2 &&
    await plotDigest() !== before && await page.$eval('body', (body) => body.dataset.run) === run,
    'the falloff plot follows the panel before a run: Straight line, Start Damping 12.3, Power 25, Diameter 2',
    plot ? `wrong at ${wrong}, diameter ${plot.diameter}` : 'nothing plotted');
  await edit('selVolumeSize', '');
  await page.waitForFunction(() => !document.getElementById('falloffProblem').hidden, { timeout: 10000 }).catch(() => {});
  const unplotted = await page.$eval('#falloffProblem', (e) => (e.hidden ? '' : e.textContent));
  check(unplotted === 'Not plotted: Diameter: expected a number', 'the plot says why it cannot follow the panel', unplotted);
  await edit('selVolumeSize', '2');

  const refusals = [];
  for (const [query, status, said] of [
    ['Power=40', 200, null], ['Power=abc', 400, /^Power is a float: expected a number$/],
    ['Power=1x', 400, /expected a number/], ['Power=', 400, /expected a number/],
    ['Power=2e7', 400, /^Power must be from -1000000 to 1000000$/], ['dampingSpl1=yes', 400, /expected true or false/],
    ['Power=1&Power=2', 400, /given twice/], ['nothing=1', 400, /^no custom value "nothing"$/],
    ['dampingSpl1=true&dampingSpl2=true', 400, /more than one member on/], ['Power=%zz', 400, /malformed/]]) {
    const answer = await page.evaluate(async (q) => {
      const response = await fetch(`/api/falloff?${q}`);
      return { status: response.status, body: await response.json() };
    }, query);
    const ok = answer.status === status &&
      (said ? said.test(answer.body.error) : Math.abs(answer.body.weight[0] - 0.4) < 1e-6 && answer.body.weight.length > 50);
    if (!ok) refusals.push(`${query}: ${answer.status} ${JSON.stringify(answer.body).slice(0, 120)}`);
  }
  check(refusals.length === 0, 'GET /api/falloff answers the samples for given values and refuses bad ones', refusals.join('; '));
  await page.click('#panel input[data-value="dampingSpl2"]');
  await edit('Power', String(POWER));
}

// Opens `scenePath` in a window of 1024 x 700, as a laptop shows it: at the
// first, middle and last frames, everything is on the canvas (nothing drawn
// touches its edge) and what is drawn spans at least 40% of it.
async function checkFraming(browser, viewScene) {
  const name = path.basename(viewScene, '.json');
  const { view, address } = await startView(viewScene);
  const page = await browser.newPage();
  try {
    await readCanvasPixels(page);
    await page.setViewport({ width: 1024, height: 700 });
    await page.goto(address);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });
    // The ground grid reaches the canvas's edges by design: the framing is the result's.
    await page.click('#showGrid');
    const [first, last] = await page.$eval('#frame', (e) => [Number(e.min), Number(e.max)]);
    let union = null;
    for (const frame of [first, Math.round((first + last) / 2), last]) {
      await scrubTo(page, frame);
      const r = await drawnRectangle(page);
      if (!r) continue;
      union = union ? [Math.min(union[0], r[0]), Math.min(union[1], r[1]), Math.max(union[2], r[2]), Math.max(union[3], r[3])] : r;
    }
    const shown = union ? union.map((v) => v.toFixed(3)).join(', ') : 'nothing drawn';
    check(union && union[0] > 0 && union[1] > 0 && union[2] < 1 && union[3] < 1,
      `${name}: every frame's object is whole on the canvas`, shown);
    const spans = union ? `${Math.round((union[2] - union[0]) * 100)}% wide, ${Math.round((union[3] - union[1]) * 100)}% high` : '';
    check(union && Math.max(union[2] - union[0], union[3] - union[1]) >= 0.4,
      `${name}: the object spans at least 40% of the canvas (${spans})`, shown);
    if (screenshotFile) {
      await scrubTo(page, first);
      await page.click('#showGrid');
      await page.screenshot({ path: path.join(path.dirname(screenshotFile), `view-${name}.png`) });
    }
    if (playScenes.includes(viewScene)) await checkRealTimePlay(page, viewScene, name);
  } finally {
    await page.close();
    view.kill('SIGINT');
    await new Promise((resolve) => view.on('exit', resolve));
  }
}

// A GPU that cannot hold the result's morph targets (a mesh of millions of
// vertices over many frames) refuses their upload with a WebGL error and
// nothing else: here the refusal is made to happen, and the page must say so
// over the canvas rather than draw still shapes as if they played.
async function checkRefusedShapes(browser, address) {
  const page = await browser.newPage();
  try {
    await page.evaluateOnNewDocument(() => {
      const proto = WebGL2RenderingContext.prototype;
      const upload = proto.texImage3D;
      // An upload the GPU does not take: nothing is stored, and only WebGL's
      // error flag tells (an unknown target).
      const refuse = function () { upload.call(this, 0, 0, 0, 0, 0, 0, 0, 0, 0, null); };
      proto.texImage3D = refuse;
      proto.texSubImage3D = refuse;
    });
    await page.goto(address);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
    const shown = await page.$eval('#showError', (e) => (e.hidden ? '' : e.textContent));
    check(/WebGL refused part of the result \([\d,]+ vertices, \d+ frames of shapes/.test(shown),
      'the page says when WebGL refuses the result\'s shapes', shown || '(nothing said)');
  } finally {
    await page.close();
  }
}

async function main() {
  const started = Date.now();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'plovenstrand-view-test-'));
  const expected = hostPositions(work, { Power: POWER });
  const viewScene = writeViewScene(path.join(work, 'view'));
  // The program and the browser start side by side: each takes seconds.
  const [{ view, address, output }, browser] = await Promise.all([startView(viewScene), puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // WebGL on the CPU: SwiftShader, which Chromium only takes when told.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--window-size=1280,900'],
  })]);
  const problems = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    // A run the server refuses (422) is one the page shows: Chromium also
    // reports it on the console.
    page.on('console', (message) => {
      if (message.type() === 'error' && !/status of (400|422)/.test(message.text())) problems.push(`console: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
    // Chromium reports a fetch whose body the page has read as "aborted" now and
    // then; the page sees no failure (the loader's errors would reach the
    // console). Any other failed request is a problem.
    page.on('requestfailed', (request) => {
      const why = request.failure() ? request.failure().errorText : '';
      if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${request.url()} (${why})`);
    });

    await readCanvasPixels(page);
    // What the loading note says, from the start: the page must not stay
    // blank while a large result loads.
    await page.evaluateOnNewDocument(() => {
      window.viewTestLoading = [];
      document.addEventListener('DOMContentLoaded', () => {
        const note = document.getElementById('loading');
        new MutationObserver(() => window.viewTestLoading.push(note.hidden ? '(hidden)' : note.textContent))
          .observe(note, { childList: true, characterData: true, subtree: true, attributes: true });
      });
    });
    await page.goto(address);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
    const [first, last] = await page.$eval('#frame', (e) => [Number(e.min), Number(e.max)]);
    const loading = await page.evaluate(() => window.viewTestLoading);
    check(loading.some((t) => /^Loading the result: [\d.]+ of [\d.]+ MB$/.test(t)) &&
      loading.some((t) => /^Preparing/.test(t)) && loading[loading.length - 1] === '(hidden)',
      'loading shows the download\'s progress, then preparing, then goes', JSON.stringify(loading));

    // The panel shows the dialog's labels, sections, units and hints from the
    // effect's description, never the values' own names.
    const description = JSON.parse(fs.readFileSync(path.join(path.dirname(program), 'effects', 'plovenstrand.json'), 'utf8'));
    const panel = await page.$eval('#panel', (e) => ({
      text: e.innerText,
      hints: Object.fromEntries([...e.querySelectorAll('label')].map((l) => [l.querySelector('input').dataset.value, l.title])),
      sections: [...e.querySelectorAll('legend')].map((l) => l.textContent),
    }));
    const word = (name) => new RegExp(`(^|[^A-Za-z0-9])${name}([^A-Za-z0-9]|$)`);
    const unlabelled = description.values.filter((v) => !panel.text.includes(v.label) || panel.hints[v.name] !== v.hint);
    const raw = description.values.filter((v) => v.name !== v.label && word(v.name).test(panel.text));
    const sections = [...new Set(description.values.map((v) => v.section))];
    check(description.values.every((v) => v.label && v.section && v.hint) && unlabelled.length === 0 &&
      raw.length === 0 && JSON.stringify(panel.sections) === JSON.stringify(sections),
      'the panel shows the description\'s labels, hints and sections, and no value\'s name',
      `unlabelled ${unlabelled.map((v) => v.name)}, raw ${raw.map((v) => v.name)}, sections ${panel.sections}`);
    check(/Start Damping\s*%/.test(panel.text), 'a value shows its unit', panel.text);
    const startDamping = await page.$eval('#panel input[data-value="StDamp"]', (e) => e.value);
    check(startDamping === '12.3', `a value the file holds as ${START_DAMPING} is shown as 12.3`, startDamping);
    check(/Selected elements \(nothing is selected in this scene\)/.test(panel.text),
      'the panel says that nothing is selected beside Selected elements', panel.text);

    // The ground grid, for scale: drawn with its cells' size named, and its
    // toggle takes it away (the pixel checks below measure the result alone).
    const gridChanged = await pixelsChangedBy(page, () => page.click('#showGrid'));
    const gridScale = await page.$eval('#gridScale', (e) => e.textContent);
    check(gridChanged > 1000 && /^\(cells of \d/.test(gridScale), 'the ground grid is drawn, its cells\' size named, and its toggle hides it',
      `${gridChanged} pixels changed, ${gridScale}`);

    const firstPicture = await canvasPicture(page);
    check(firstPicture.drawn > 0.01, 'the canvas is not blank', `${(firstPicture.drawn * 100).toFixed(2)}% drawn`);

    const curveLines = () => page.evaluate(() => window.plovenstrandView.curveLines());
    const shownLines = await curveLines();
    check(shownLines.length > 0 && shownLines.every((l) => l.endsWith(':true')),
      'the reference curve, named "spine (copy", is drawn', JSON.stringify(shownLines));
    await page.click('#showCurve');
    const hiddenLines = await curveLines();
    check(hiddenLines.length > 0 && hiddenLines.every((l) => l.endsWith(':false')),
      'the curve toggle hides the reference curve', JSON.stringify(hiddenLines));
    await page.click('#showCurve');

    await page.focus('#frame');
    await page.keyboard.press('End');
    const lastPicture = await canvasPicture(page);
    const shownFrame = await page.$eval('#frameNumber', (e) => Number(e.textContent));
    check(shownFrame === last && last !== first, `scrubbing to the end shows frame ${last}`, `frame ${shownFrame}`);
    check(lastPicture.digest !== firstPicture.digest, 'scrubbing changes the picture');

    // The viewer's keys, with the focus on the page, then on the slider (which
    // must not step twice) and on the Play button (Space must not also click it).
    const shownNow = () => page.$eval('#frameNumber', (e) => Number(e.textContent));
    const playLabel = () => page.$eval('#play', (e) => e.textContent);
    await page.evaluate(() => document.activeElement.blur());
    const steps = [];
    for (const [key, focus, expected] of [['ArrowLeft', null, last - 1], ['ArrowLeft', null, last - 2],
      ['ArrowRight', null, last - 1], ['ArrowRight', '#frame', last], ['ArrowRight', '#frame', last]]) {
      if (focus) await page.focus(focus);
      await page.keyboard.press(key);
      steps.push(`${key}${focus ? ` on ${focus}` : ''}: ${await shownNow()} (expected ${expected})`);
      if (await shownNow() !== expected) steps.push('wrong');
    }
    check(!steps.includes('wrong'), 'Left and Right step one frame back and on, and stop at the ends', steps.join('; '));
    await page.focus('#frame');
    await page.keyboard.press('Home');
    const homeOnSlider = await shownNow();
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    const playing = await playLabel();
    await page.keyboard.press('Space');
    const paused = await playLabel();
    await page.click('#play');
    await page.keyboard.press('Space');
    const pausedFromButton = await playLabel();
    // A check box reached from the keyboard keeps Space for itself.
    await page.focus('#loop');
    await page.keyboard.press('Space');
    const loopToggled = [await page.$eval('#loop', (e) => e.checked), await playLabel()];
    await page.keyboard.press('Space');
    check(homeOnSlider === first && playing === 'Pause' && paused === 'Play' && pausedFromButton === 'Play' &&
      loopToggled.join() === 'false,Play',
      'Space plays and pauses, also after a click on Play, and leaves a focused check box its own; Home on the slider goes to the first frame',
      `Home on the slider: ${homeOnSlider}; ${playing}, ${paused}, ${pausedFromButton}; on the loop box: ${loopToggled}`);
    // Loop off: play stops at the last frame; on, it goes on past it.
    const loops = [];
    for (const loop of [false, true]) {
      await scrubTo(page, first);
      if (await page.$eval('#loop', (e) => e.checked) !== loop) await page.click('#loop');
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('Space');
      await sleep(((last - first + 1) / 24) * 1000 + 600);
      loops.push([loop, await playLabel(), await shownNow()]);
      if (await playLabel() === 'Pause') await page.keyboard.press('Space');
    }
    check(loops[0][1] === 'Play' && loops[0][2] === last && loops[1][1] === 'Pause',
      'with loop off play stops at the last frame, with loop on it goes on', JSON.stringify(loops));

    // Home, F and the Frame all button put back the framing that the zoom undid.
    await page.click('#frameAll');
    const framedPicture = await canvasPicture(page);
    const framing = [];
    for (const [how, act] of [['Home', () => page.keyboard.press('Home')], ['F', () => page.keyboard.press('f')],
      ['Frame all', () => page.click('#frameAll')]]) {
      const box = await page.$eval('#canvas', (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
      await page.mouse.move(box[0], box[1]);
      await page.mouse.wheel({ deltaY: -600 });
      await sleep(100);
      const zoomed = (await canvasPicture(page)).digest;
      await page.evaluate(() => document.activeElement.blur());
      await act();
      const back = (await canvasPicture(page)).digest;
      framing.push(`${how}: zoomed ${zoomed !== framedPicture.digest}, framed again ${back === framedPicture.digest}`);
    }
    check(framing.every((line) => /zoomed true, framed again true/.test(line)),
      'Home, F and Frame all frame everything again', framing.join('; '));

    await scrubTo(page, last);
    const before = await page.evaluate((mesh) => window.plovenstrandView.vertices(mesh), MESH);
    check(!samePositions(expected, before), `before the re-run, ${MESH} is not where Power ${POWER} puts it`);

    await page.$eval('#panel input[data-value="Power"]', (input, power) => {
      input.value = String(power);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, POWER);
    const runError = await clickRun(page);
    check(runError === '', 'the re-run succeeds', runError);
    const after = await page.evaluate((mesh) => window.plovenstrandView.vertices(mesh), MESH);
    check(samePositions(expected, after), `after Run with Power ${POWER}, ${MESH}'s vertices are where the host puts them`,
      `expected ${JSON.stringify(expected)}, shown ${JSON.stringify(after)}`);
    const power = await page.$eval('#panel input[data-value="Power"]', (e) => Number(e.value));
    check(power === POWER, `the panel shows Power ${POWER} after the re-run`, String(power));
    const messages = await page.$eval('#messages', (e) => e.textContent);
    check(/clamped/.test(messages), "the run's status-bar messages are shown", messages);
    check(await page.$eval('#preview', (e) => !e.hidden && e.complete && e.naturalWidth > 0), 'the falloff preview is shown');
    const axes = await page.$$eval('#falloff .axis', (labels) => labels.map((l) => l.offsetWidth > 0 && l.innerText));
    check(axes.length === 2 && axes.some((t) => /weight/.test(t)) && axes.some((t) => /distance from the curve/.test(t)),
      "the falloff graph's axes are labelled", JSON.stringify(axes));

    const weightsChanged = await pixelsChangedBy(page, () => page.click('#showWeights'));
    const coloured = await page.evaluate(() => window.plovenstrandView.colouredMeshes());
    check(coloured.includes(MESH) && await page.$eval('#weightsNote', (e) => e.hidden) && weightsChanged > 0,
      `the weights toggle shows ${MESH}'s weights (COLOR_0)`, `${JSON.stringify(coloured)}, ${weightsChanged} pixels changed`);
    await page.click('#showWeights');

    // The volume, a ring at the curve's base once the effect has clamped, is
    // drawn as \`run --render\` draws it, and its toggle shows and hides it.
    const volumeChanged = await pixelsChangedBy(page, () => page.click('#showVolume'));
    check(volumeChanged > 100, 'the volume toggle changes the picture', `${volumeChanged} pixels changed`);
    await page.click('#showVolume');

    // The scene file changes between runs: the slider follows the new frames.
    const [newFirst, newLast] = [first + 1, last - 1];
    writeViewScene(path.join(work, 'view'), (scene) => { scene.frames = [newFirst, newLast]; });
    const rangeError = await clickRun(page);
    const range = await page.$eval('#frame', (e) => [Number(e.min), Number(e.max), Number(e.value)]);
    check(rangeError === '' && range[0] === newFirst && range[1] === newLast && range[2] >= newFirst && range[2] <= newLast,
      `after the file's frames change to ${newFirst}:${newLast}, the slider follows the run`,
      `${rangeError} ${JSON.stringify(range)}`);

    if (screenshotFile) {
      await page.click('#showGrid');
      await page.screenshot({ path: screenshotFile });
      await page.click('#showGrid');
    }

    // Values the page itself refuses, and one the server refuses: each said
    // by the value's label, its field marked until it is changed.
    const refusals = [];
    for (const [name, typed, said] of [['selVolumeSize', '', /^Diameter: expected a number$/],
      ['selVolumeSize', '2e7', /^Diameter: must be from -1000000 to 1000000$/],
      ['iconName', 'a\u0007b', /^Effect name: holds a control character/]]) {
      const field = `#panel input[data-value="${name}"]`;
      const was = await page.$eval(field, (input, text) => { const old = input.value; input.value = text; return old; }, typed);
      const said_ = await clickRun(page);
      const marked = await page.$eval(field, (e) => e.getAttribute('aria-invalid') === 'true' && e.classList.contains('invalid'));
      await page.$eval(field, (input, text) => { input.value = text; input.dispatchEvent(new Event('input')); }, was);
      const cleared = await page.$eval(field, (e) => !e.hasAttribute('aria-invalid') && !e.classList.contains('invalid'));
      if (!said.test(said_) || !marked || !cleared || /selVolumeSize|iconName/.test(said_))
        refusals.push(`${JSON.stringify(typed)}: said ${JSON.stringify(said_)}, marked ${marked}, cleared ${cleared}`);
    }
    check(refusals.length === 0, 'a refused value is named by its label and its field marked until changed', refusals.join('; '));

    // Scope "selected" with only the curve selected fails at every frame
    // with the same error: the page says it once, with its count.
    await page.click('#panel input[data-value="targetSelected"]');
    const failure = (await clickRun(page)).split('\n');
    check(failure.length > 1 && new Set(failure).size === failure.length && failure.some((l) => /\(×\d+\)$/.test(l)),
      'a run that fails at every frame shows each error once, with its count', failure.join('\n'));
    check(/^Selected elements: nothing is selected in this scene/.test(failure[0]),
      'the failed run says first why Selected elements fails here', failure.join('\n'));
    // The panel keeps the failed values while the view shows the run before:
    // the page says so and gives the shown run's values back.
    check(await page.$eval('#valuesDiffer', (e) => !e.hidden), 'after a failed run, the page says the panel differs');
    // A section folds by its title, stays folded when the panel is made
    // again (by the button below), and unfolds.
    const damping = async () => page.evaluate(() => {
      const fieldset = [...document.querySelectorAll('#panel fieldset')].find((f) => f.dataset.section === 'Damping');
      return `${fieldset.querySelector('legend button').getAttribute('aria-expanded')} ` +
        `${document.querySelector('#panel input[data-value="Power"]').offsetParent !== null}`;
    });
    const foldButton = '#panel fieldset[data-section="Damping"] legend button';
    const unfoldedAtFirst = await damping();
    await page.click(foldButton);
    const folded = await damping();
    await page.click('#restoreValues');
    const foldedStill = await damping();
    check(await page.$eval('#panel input[data-value="targetScene"]', (e) => e.checked) &&
      await page.$eval('#valuesDiffer', (e) => e.hidden), "the shown run's values come back to the panel");
    const typed = await page.$eval('#panel input[data-value="Power"]', (e) => e.value);
    check(typed === String(POWER), `the shown run's Power is shown as typed, ${POWER}`, typed);

    await page.click(foldButton);
    const unfolded = await damping();
    check([unfoldedAtFirst, folded, foldedStill, unfolded].join() === 'true true,false false,false false,true true',
      'a section of the panel folds and unfolds by its title, and stays folded when the panel is made again',
      [unfoldedAtFirst, folded, foldedStill, unfolded].join(' / '));

    await checkFalloffPlot(page);

    for (const framed of framingScenes) await checkFraming(browser, framed);

    check(await page.$eval('#showError', (e) => e.hidden), 'a WebGL that takes the result raises no warning');
    await checkRefusedShapes(browser, address);

    check(problems.length === 0, 'no console errors', problems.join('\n'));
  } finally {
    await browser.close();
    view.kill('SIGINT');
    const code = await new Promise((resolve) => view.on('exit', (c) => resolve(c)));
    check(code === 0 && /view: stopped/.test(output()), 'view stops cleanly on Ctrl-C', `exit ${code}\n${output()}`);
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`browser test took ${((Date.now() - started) / 1000).toFixed(1)} s`);
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(`not ok - ${error.stack || error}`);
  process.exit(1);
});
