// The page runtime. It builds the page from the component tree the station sends with it, holds
// every component property, calls the station's handlers over HTTP when their triggers are set,
// and applies their answers. Texts that come from the network (device ids above all) only ever
// reach the page through textContent and text nodes: nothing here parses HTML.

const START = JSON.parse(document.getElementById('nh3-start').textContent);

// Every handler of the station: what sets it off, what it reads, what its answer may set, and
// whether it runs once when the page has loaded.
const HANDLERS = [
  { name: 'build_tabs', triggers: ['devs.value'], reads: ['tabs.value'],
    sets: ['tabs.children', 'tabs.value'], atLoad: true },
  { name: 'refresh_devices_cb', triggers: ['tick.n_intervals', 'btn-refresh.n_clicks'], reads: ['devs.value'],
    sets: ['devs.options', 'devs.value'], atLoad: true },
  { name: 'on_clear', triggers: ['btn-clear.n_clicks'], reads: ['devs.value'],
    sets: ['clear_after_ts.data', 'clear-state.children'], atLoad: false },
  { name: 'on_reset', triggers: ['btn-reset.n_clicks'], reads: [],
    sets: ['clear_after_ts.data', 'clear-state.children'], atLoad: false },
  { name: 'refresh_broker_card', triggers: ['tick.n_intervals'], reads: [],
    sets: ['broker-state.children'], atLoad: false },
  // The page tells what charts it holds (chart_rev.data); the answer is then often only their change.
  { name: 'render_tab', triggers: ['tick.n_intervals', 'zoom.data'],
    reads: ['tabs.value', 'devs.value', 'smooth.value', 'clear_after_ts.data', 'win_min.value', 'zoom.data',
      'chart_rev.data'],
    sets: ['tab-content.children', 'tab-content.change', 'chart_rev.data'], atLoad: true,
    prepare: (inputs) => { inputs['chart_rev.data'] = heldCharts(inputs['chart_rev.data']); } },
  { name: 'on_download', triggers: ['btn-dl.n_clicks'],
    reads: ['devs.value', 'win_min.value', 'smooth.value', 'clear_after_ts.data'],
    sets: ['download.data'], atLoad: false },
  { name: 'toggle_record', triggers: ['btn-rec.n_clicks'],
    reads: ['rec_on.data', 'rec-dir.value', 'devs.value', 'clear_after_ts.data'],
    sets: ['rec_on.data', 'rec-state.children', 'rec-info.children'], atLoad: false },
  // The station records; the tick shows its state and tells it a selection this page changed to.
  { name: 'write_records', triggers: ['tick.n_intervals'],
    reads: ['devs.value', 'rec_on.data', 'rec_last_ts.data', 'rec-dir.value', 'clear_after_ts.data',
      'rec_sel.data'],
    sets: ['rec_last_ts.data', 'rec_sel.data', 'rec_on.data', 'rec-state.children', 'rec-info.children'],
    atLoad: true, waitsForAnswer: true },
];

// The user's choices that outlive a reload, checked before use: storage is the browser's, not ours.
const SAVED = {
  'devs.value': (v) => Array.isArray(v) && v.every((s) => typeof s === 'string'),
  'rec-dir.value': (v) => typeof v === 'string',
  'win_min.value': (v) => typeof v === 'number' && Number.isFinite(v),
  'smooth.value': (v) => typeof v === 'number' && Number.isFinite(v),
  'tabs.value': (v) => typeof v === 'string',
};

const CALL_TIMEOUT_MS = 30000;

const props = new Map();        // "<id>.<property>" -> value
const views = new Map();        // "<id>.<property>" -> function showing a value in the page
const editedAt = new Map();     // "<id>.<property>" -> serial of the user's last change
let editSerial = 0;
const mounts = [];              // widgets to create once the page is in the document
const stats = {
  calls: [], failures: 0, loadSettledAt: null, firstContentAt: null, firstChartAt: null, chartDraws: 0, chartDrawMs: 0,
  chartMode: null, glRenderer: null,
};

// ---------------------------------------------------------------- saved values

function storageKey(key) { return START.storage_prefix + key; }

function savedValue(key) {
  if (!(key in SAVED)) return undefined;
  try {
    const raw = localStorage.getItem(storageKey(key));
    if (raw === null) return undefined;
    const value = JSON.parse(raw);
    return SAVED[key](value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function save(key, value) {
  if (!(key in SAVED)) return;
  try { localStorage.setItem(storageKey(key), JSON.stringify(value)); } catch { /* storage full or off */ }
}

// ---------------------------------------------------------------- properties and handlers

// A property with its start value (the saved one where there is one) and its view.
function declare(key, initial, view) {
  const saved = savedValue(key);
  props.set(key, saved === undefined ? initial : saved);
  if (view) views.set(key, view);
  return props.get(key);
}

function setProp(key, value, byUser) {
  props.set(key, value);
  const view = views.get(key);
  if (view) view(value);
  if (byUser) {
    editedAt.set(key, ++editSerial);
    save(key, value);
  }
}

// A change made by the user: shown, saved where it is saved, and its handlers called.
function userSet(key, value) {
  setProp(key, value, true);
  fire([key]);
}

// Calls every handler that one of `keys` triggers; the promises of those calls.
function fire(keys) {
  const set = new Set(keys);
  const calls = [];
  for (const h of HANDLERS) {
    if (h.triggers.some((t) => set.has(t))) calls.push(call(h));
  }
  return calls;
}

const running = new Map();  // name -> { pending, waiters }
const latest = new Map();   // name -> promise of the last call asked for

// One handler never has two calls under way: a trigger that comes during a call makes one more
// call after it, with the values of that moment. Resolves with the keys that the call serving
// this trigger applied (null when it failed).
function call(h) {
  const p = new Promise((resolve) => {
    const state = running.get(h.name);
    if (state) {
      state.pending = true;
      state.waiters.push(resolve);
      return;
    }
    const fresh = { pending: false, waiters: [resolve] };
    running.set(h.name, fresh);
    (async () => {
      try {
        do {
          const waiters = fresh.waiters;
          fresh.waiters = [];
          fresh.pending = false;
          let applied = null;
          try {
            applied = await callOnce(h);
          } catch (err) {
            applied = null;  // a view that could not show an answer: the call counts as failed
          }
          waiters.forEach((w) => w(applied));
        } while (fresh.pending);
      } finally {
        running.delete(h.name);
      }
    })();
  });
  latest.set(h.name, p);
  return p;
}

async function callOnce(h) {
  const inputs = {};
  for (const key of [...h.triggers, ...h.reads]) {
    const v = props.get(key);
    inputs[key] = v === undefined ? null : v;
  }
  if (h.prepare) h.prepare(inputs);
  const serialAtStart = editSerial;
  const started = performance.now();
  let outputs;
  try {
    const abort = new AbortController();
    const timer = h.waitsForAnswer ? null : setTimeout(() => abort.abort(), CALL_TIMEOUT_MS);
    let res;
    try {
      res = await fetch('/_handler/' + encodeURIComponent(h.name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ inputs }),
        cache: 'no-store',
        credentials: 'same-origin',
        signal: abort.signal,
      });
      if (!res.ok) throw new Error(h.name + ': HTTP ' + res.status);
      const body = await res.json();
      outputs = body && body.outputs;
      if (!outputs || typeof outputs !== 'object' || Array.isArray(outputs)) throw new Error(h.name + ': no outputs');
    } finally {
      clearTimeout(timer);
    }
  } catch (err) {
    // A failed call sets nothing; the next trigger calls again.
    stats.failures += 1;
    record(h.name, started, false);
    reach.failed();
    return null;
  }
  record(h.name, started, true);
  reach.answered();

  const applied = [];
  for (const key of h.sets) {
    if (!Object.prototype.hasOwnProperty.call(outputs, key)) continue;  // left out: no change
    // The user changed this value while the call was under way: the answer was made from the
    // older one, and the user's choice stands.
    if ((editedAt.get(key) || 0) > serialAtStart) continue;
    setProp(key, outputs[key], false);
    applied.push(key);
  }
  // Set by an answer counts as set, also when the value is the same as before.
  if (applied.length) fire(applied);
  return applied;
}

function record(name, started, ok) {
  stats.calls.push({ name, ms: performance.now() - started, ok, at: started });
  if (stats.calls.length > 500) stats.calls.splice(0, stats.calls.length - 500);
}

// ---------------------------------------------------------------- reaching the station

// When the station stops answering, the page keeps its values but says so: after
// UNREACHABLE_TICKS ticks in a row whose calls all failed, a banner at the top counts the
// seconds since the first failure, and the tab content is dimmed. The first answer lifts both.
const UNREACHABLE_TICKS = 3;
const reach = {
  failedTicks: 0,
  since: null,  // when the first call failed after the last answer (performance.now())
  answered() {
    this.failedTicks = 0;
    this.since = null;
    this.show();
  },
  failed() {
    if (this.since === null) this.since = performance.now();
  },
  // Results of one tick's calls (null for a failed one).
  tickSettled(results) {
    if (results.length && results.every((r) => r === null) && this.since !== null) this.failedTicks += 1;
    this.show();
  },
  show() {
    const root = document.getElementById('page-root');
    const banner = document.getElementById('station-banner');
    if (!root || !banner) return;
    const down = this.failedTicks >= UNREACHABLE_TICKS && this.since !== null;
    root.classList.toggle('nh3-unreachable', down);
    banner.hidden = !down;
    if (down) {
      const text = `Station injoignable depuis ${Math.floor((performance.now() - this.since) / 1000)} s`;
      if (banner.textContent !== text) banner.textContent = text;
    }
  },
};

// ---------------------------------------------------------------- styles and content trees

const UNITLESS = new Set(['zIndex', 'fontWeight', 'opacity', 'flex', 'flexGrow', 'flexShrink', 'order',
  'lineHeight', 'zoom']);
const TAGS = new Set(['div', 'span', 'p', 'b', 'strong', 'i', 'em', 'small', 'code', 'pre', 'label',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'br', 'hr',
  'table', 'thead', 'tbody', 'tr', 'th', 'td']);

function setStyleProp(el, name, value) {
  if (value === null || value === undefined) value = '';
  if (typeof value === 'number' && !UNITLESS.has(name)) value = value + 'px';
  if (name.includes('-')) el.style.setProperty(name, String(value));
  else el.style[name] = String(value);
}

function applyStyle(el, style, previous) {
  if (previous) {
    for (const name of Object.keys(previous)) {
      if (!style || !(name in style)) setStyleProp(el, name, '');
    }
  }
  if (style && typeof style === 'object') {
    for (const [name, value] of Object.entries(style)) setStyleProp(el, name, value);
  }
}

function kindOf(v) {
  if (v === null || v === undefined || typeof v === 'boolean') return null;
  if (typeof v !== 'object') return '#text';
  if (Array.isArray(v)) return '#list';
  if (v.type === 'chart') return '#chart';
  return TAGS.has(v.type) ? v.type : 'div';
}

function childList(children) {
  const out = [];
  const walk = (c) => {
    const k = kindOf(c);
    if (k === '#list') c.forEach(walk);
    else if (k !== null) out.push(c);
  };
  walk(children);
  return out;
}

function sameStyle(a, b) { return JSON.stringify(a || {}) === JSON.stringify(b || {}); }

// A class name given by the layout (for the narrow-screen rules of the style sheet).
function applyClass(el, v) {
  const name = v && typeof v.className === 'string' ? v.className : '';
  if (el.__class !== name) {
    if (el.__class) el.classList.remove(...el.__class.split(/\s+/).filter(Boolean));
    if (name) el.classList.add(...name.split(/\s+/).filter(Boolean));
    el.__class = name;
  }
}

function createNode(v, charts) {
  const kind = kindOf(v);
  let node;
  if (kind === '#text') {
    node = document.createTextNode(String(v));
  } else if (kind === '#chart') {
    node = document.createElement('div');
    node.className = 'chart-area';
    applyStyle(node, v.style);
    // Its full height before it is drawn, so that what is in sight is known at once.
    const height = v.figure && v.figure.layout && v.figure.layout.height;
    if (typeof height === 'number' && !(v.style && v.style.minHeight)) node.style.minHeight = height + 'px';
    if (chartWatch) chartWatch.observe(node);
    node.__style = v.style;
    node.__chart = v;
    node.__drawKey = null;
    node.__chartKey = chartKey(v);
    charts.push(node);
  } else {
    node = document.createElement(kind);
    applyStyle(node, v.style);
    node.__style = v.style;
    applyClass(node, v);
    patchChildren(node, v.children, charts);
  }
  node.__kind = kind;
  return node;
}

function patchNode(node, v, charts) {
  if (node.__kind === '#text') {
    const text = String(v);
    if (node.nodeValue !== text) node.nodeValue = text;
    return;
  }
  if (!sameStyle(node.__style, v.style)) {
    applyStyle(node, v.style, node.__style);
    node.__style = v.style;
  }
  if (node.__kind === '#chart') {
    node.__chart = v;
    node.__drawKey = null;
    charts.push(node);
  } else {
    applyClass(node, v);
    patchChildren(node, v.children, charts);
  }
}

// What a chart is, whatever its place: its title. A chart area is kept for the same chart only,
// so that its zoom and its drawn figure never pass to another chart when charts come or go
// before it (a board that gets its calibration gains its NH3 chart first).
function chartKey(v) {
  const title = v && v.figure && v.figure.layout && v.figure.layout.title;
  return JSON.stringify(title && typeof title === 'object' ? title.text : title);
}

// Brings the children of `parent` in line with a content tree, keeping the nodes that stand at
// the same place with the same kind, and each chart area (with its zoom) for the same chart.
function patchChildren(parent, children, charts) {
  const list = childList(children);
  const existing = Array.from(parent.childNodes);
  const areas = new Map();
  for (const node of existing) {
    if (node.__kind !== '#chart') continue;
    if (!areas.has(node.__chartKey)) areas.set(node.__chartKey, []);
    areas.get(node.__chartKey).push(node);
  }
  const kept = new Set();
  const nodes = list.map((v, i) => {
    const kind = kindOf(v);
    const old = kind === '#chart' ? (areas.get(chartKey(v)) || []).shift() : existing[i];
    if (old && old.__kind === kind && !kept.has(old)) {
      kept.add(old);
      patchNode(old, v, charts);
      return old;
    }
    return createNode(v, charts);
  });
  for (const node of existing) {
    if (kept.has(node)) continue;
    disposeCharts(node);
    node.remove();
  }
  nodes.forEach((node, i) => {
    const at = parent.childNodes[i];
    if (at !== node) parent.insertBefore(node, at || null);
  });
}

function setContent(el, children) {
  const charts = [];
  patchChildren(el, children, charts);
  drawCharts(charts);
  if (stats.firstContentAt === null && el.id === 'tab-content' && el.childNodes.length) {
    stats.firstContentAt = performance.now();
  }
}

// ---------------------------------------------------------------- charts

// WebGL drawn by the processor (no graphics card: virtual machines, remote desktops, blocked
// drivers) takes seconds per redraw of a few thousand points; SVG lines take a fraction of that.
// Where the renderer says so, or where there is no WebGL at all, the same traces are drawn as SVG.
const SOFTWARE_GL = /swiftshader|llvmpipe|softpipe|software rasterizer|microsoft basic render/i;

function chartMode() {
  if (stats.chartMode) return stats.chartMode;
  let mode = 'svg';
  try {
    const canvas = document.createElement('canvas');
    const gl = canvas.getContext('webgl') || canvas.getContext('experimental-webgl');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
      stats.glRenderer = renderer;
      mode = SOFTWARE_GL.test(renderer) ? 'svg' : 'webgl';
      const lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext();  // the browser has only a few contexts
    }
  } catch {
    mode = 'svg';
  }
  stats.chartMode = mode;
  return mode;
}

// The figure as this browser draws it: SVG lines in place of WebGL ones where WebGL is slow or
// missing; numbers written as on the cards (12,345.6); one view-state revision for every chart,
// so the user's zoom and pan survive each redraw.
function figureToDraw(figure) {
  const svg = chartMode() === 'svg';
  const data = (Array.isArray(figure.data) ? figure.data : []).map((t) => (
    svg && t && t.type === 'scattergl' ? Object.assign({}, t, { type: 'scatter' }) : t));
  const layout = Object.assign({ separators: '.,' }, figure.layout || {});
  if (layout.uirevision === undefined) layout.uirevision = true;
  return { data, layout };
}

let plotlyLoading = false;
let chartsReady = false;        // the chart library and its French texts are in
const waitingCharts = new Set();
const soonCharts = new Set();   // in sight: drawn one per task, in page order
const idleCharts = new Set();   // out of sight, never drawn: drawn when the page is idle

// In the window itself: a chart even just below it is not redrawn at each tick (each redraw costs
// the page about as much whatever its points), and gets its figure when it scrolls into view.
const inSight = (el) => {
  if (document.hidden) return false;
  const r = el.getBoundingClientRect();
  return r.bottom > 0 && r.top < window.innerHeight && r.width > 0;
};

// A chart that scrolls into view gets the figure it missed while out of sight.
const chartWatch = typeof IntersectionObserver === 'function'
  ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (e.isIntersecting && e.target.__stale && chartsReady) drawChart(e.target);
    }
  })
  : null;
document.addEventListener('visibilitychange', () => {
  if (document.hidden || !chartsReady) return;
  document.querySelectorAll('.chart-area').forEach((el) => { if (el.__stale && inSight(el)) drawChart(el); });
});

// Charts in sight are drawn at once. One out of sight is drawn once when the page is idle, and
// after that only when it comes into sight: nobody sees a redraw there, and each costs the
// browser tens of milliseconds.
function drawCharts(charts) {
  if (!charts.length) return;
  if (!chartsReady) {
    charts.forEach((c) => waitingCharts.add(c));
    loadPlotly();
    return;
  }
  for (const el of charts) {
    if (!el.isConnected) continue;
    if (!chartWatch || inSight(el)) {
      soonCharts.add(el);
    } else if (el.__drawn === undefined) {
      idleCharts.add(el);
    } else {
      el.__stale = true;
    }
  }
  // One chart per task: the first shows without waiting for the others, and the page stays
  // responsive between them.
  drainCharts(soonCharts, (fn) => setTimeout(fn, 0), true);
  drainCharts(idleCharts, whenIdle, false);
}

// Draws the charts of `queue` one at a time, each in a turn that `schedule` gives (the first at
// once when `now`); a queue already being drawn takes new charts in as it goes.
function drainCharts(queue, schedule, now) {
  if (!queue.size || queue.draining) return;
  queue.draining = true;
  const next = () => {
    const [el] = queue;
    if (el) {
      queue.delete(el);
      if (el.isConnected) drawChart(el);
    }
    if (queue.size) schedule(next);
    else queue.draining = false;
  };
  if (now) next();
  else schedule(next);
}

function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 1500 });
  else setTimeout(fn, 50);
}

function drawChart(el) {
  el.__stale = false;
  idleCharts.delete(el);
  soonCharts.delete(el);
  const v = el.__chart || {};
  // A figure that did not change since the last tick is not drawn again. One changed in place
  // (chart_rev.data) carries a serial of its own, which also tells the chart library that the
  // data arrays it already holds have new values.
  const key = el.__drawKey || JSON.stringify([v.figure, v.config]);
  if (el.__drawn === key) return;
  const { data, layout } = figureToDraw(v.figure || {});
  if (el.__drawKey) layout.datarevision = el.__drawKey;
  const config = Object.assign({ responsive: true }, v.config || {},
    { showSendToCloud: false, showEditInChartStudio: false });
  if (chartsLocale) config.locale = chartsLocale;
  const started = performance.now();
  window.Plotly.react(el, data, layout, config);
  watchZoom(el);
  el.__drawn = key;
  stats.chartDraws += 1;
  stats.chartDrawMs += performance.now() - started;
  if (stats.firstChartAt === null) stats.firstChartAt = performance.now();
}

let chartsLocale = null;

// ---------------------------------------------------------------- charts kept between ticks

let changeSerial = 0;

const chartAreas = () => Array.from(document.querySelectorAll('#tab-content .chart-area'));
const lastOf = (a) => (a.length ? a[a.length - 1] : null);

// What the page holds, as render_tab reads it: the revision of the last answer with the number
// of points of the charts and the last point of each trace; {} when it holds no such charts.
function heldCharts(rev) {
  if (!rev || typeof rev !== 'object' || rev.n === undefined) return {};
  let points = null;
  let lastx = null;
  const lasty = [];
  for (const area of chartAreas()) {
    const traces = (area.__chart && area.__chart.figure && area.__chart.figure.data) || [];
    const ys = [];
    for (const t of traces) {
      if (!Array.isArray(t.x) || !Array.isArray(t.y)) return {};
      if (points === null) {
        points = t.x.length;
        lastx = lastOf(t.x);
      }
      ys.push(lastOf(t.y));
    }
    lasty.push(ys);
  }
  if (points === null) return {};
  return Object.assign({}, rev, { points, lastx, lasty });
}

// Applies a change to every trace of the charts shown (drop at the start, trim at the end, new
// head values, points appended) and redraws them. A change that does not fit what the page holds
// changes nothing and makes the next answer bring the whole charts.
function applyChartChange(change) {
  if (!change || typeof change !== 'object') return;
  const areas = chartAreas();
  const fits = Array.isArray(change.charts) && change.charts.length === areas.length
    && Array.isArray(change.x) && areas.every((area, i) => {
      const traces = (area.__chart && area.__chart.figure && area.__chart.figure.data) || [];
      const sent = change.charts[i];
      return Array.isArray(sent) && sent.length === traces.length && traces.every((t, j) => (
        Array.isArray(t.x) && Array.isArray(t.y) && t.x.length === t.y.length
        && t.x.length >= change.drop + change.trim + change.head
        && Array.isArray(sent[j].y) && sent[j].y.length === change.x.length
        && Array.isArray(sent[j].head) && sent[j].head.length === change.head));
    });
  if (!fits) {
    props.set('chart_rev.data', {});
    throw new Error('render_tab: a change that does not fit the charts held');
  }
  // Nothing new (no reading came, none left the window): nothing to draw again.
  if (!change.drop && !change.trim && !change.head && !change.x.length) return;
  areas.forEach((area, i) => {
    area.__chart.figure.data.forEach((t, j) => {
      const sent = change.charts[i][j];
      t.x.splice(0, change.drop);
      t.y.splice(0, change.drop);
      t.x.length -= change.trim;
      t.y.length -= change.trim;
      for (let k = 0; k < change.head; k += 1) t.y[k] = sent.head[k];
      for (const v of change.x) t.x.push(v);
      for (const v of sent.y) t.y.push(v);
    });
    changeSerial += 1;
    area.__drawKey = 'change ' + changeSerial;
  });
  drawCharts(areas);
}

// A zoom on a board's chart asks the station for that span: raw rows again when they fit, or a
// finer step of the buckets; going back to the whole view drops it.
function watchZoom(el) {
  if (el.__zoomWatched || typeof el.on !== 'function') return;
  el.__zoomWatched = true;
  el.on('plotly_relayout', (ev) => {
    if (!ev || typeof ev !== 'object') return;
    const tab = props.get('tabs.value');
    if (typeof tab !== 'string' || tab === 'overview') return;
    const range = Array.isArray(ev['xaxis.range']) ? ev['xaxis.range'] : [ev['xaxis.range[0]'], ev['xaxis.range[1]']];
    if (range[0] !== undefined && range[1] !== undefined) {
      userSet('zoom.data', { tab, from: String(range[0]), to: String(range[1]) });
    } else if (ev['xaxis.autorange']) {
      userSet('zoom.data', null);
    }
  });
}

function loadScript(url, done) {
  const script = document.createElement('script');
  script.src = url;
  script.addEventListener('load', () => done(true));
  script.addEventListener('error', () => { script.remove(); done(false); });
  document.head.appendChild(script);
}

// The chart library is fetched as soon as the page has asked for its first answers, so that it
// arrives and is parsed while they are awaited; a chart that comes first waits for it. Its French
// texts (month names, tool tips) follow it.
function loadPlotly() {
  if (plotlyLoading || chartsReady) return;
  plotlyLoading = true;
  loadScript(START.plotly_url, (ok) => {
    if (!ok) { plotlyLoading = false; return; }
    const ready = () => {
      chartsReady = true;
      plotlyLoading = false;
      const waiting = [...waitingCharts].filter((el) => el.isConnected);
      waitingCharts.clear();
      drawCharts(waiting);
    };
    if (!START.plotly_locale_url) { ready(); return; }
    loadScript(START.plotly_locale_url, (localeOk) => {
      if (localeOk) chartsLocale = 'fr';
      ready();
    });
  });
}

// A chart area leaving the page gives its GL context back; the browser has only a few.
function disposeCharts(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const areas = node.__kind === '#chart' ? [node] : Array.from(node.querySelectorAll('.chart-area'));
  for (const area of areas) {
    waitingCharts.delete(area);
    idleCharts.delete(area);
    soonCharts.delete(area);
    if (chartWatch) chartWatch.unobserve(area);
    area.__drawn = undefined;
    if (window.Plotly) window.Plotly.purge(area);
  }
}

// ---------------------------------------------------------------- widgets

function textElement(tag, text, className) {
  const el = document.createElement(tag);
  el.textContent = text;
  if (className) el.className = className;
  return el;
}

function sameList(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => x === b[i]);
}

function buildDropdown(node) {
  const id = node.id;
  const wrap = document.createElement('div');
  wrap.id = id;
  wrap.className = 'nh3-dropdown';
  applyStyle(wrap, node.style);
  const select = document.createElement('select');
  select.multiple = !!node.multi;
  wrap.appendChild(select);

  let ts = null;
  let syncing = false;
  let shownOptions = null;

  const currentValue = () => {
    const v = ts.getValue();
    return Array.isArray(v) ? v : (v === '' ? [] : [v]);
  };
  const ensureOptions = (ids) => {
    for (const v of ids) {
      if (!ts.options[v]) ts.addOption({ value: v, label: v }, true);
    }
  };
  const showOptions = (options) => {
    if (!ts) return;
    const list = Array.isArray(options) ? options.filter((o) => o && typeof o === 'object') : [];
    const key = JSON.stringify(list);
    if (key === shownOptions) return;
    shownOptions = key;
    syncing = true;
    const items = currentValue();
    ts.clear(true);
    ts.clearOptions();
    ts.addOptions(list.map((o) => ({ value: String(o.value), label: String(o.label ?? o.value) })));
    ensureOptions(items);
    ts.setValue(items, true);
    if (ts.isOpen) ts.refreshOptions(false);
    syncing = false;
  };
  const showValue = (value) => {
    if (!ts) return;
    const ids = Array.isArray(value) ? value.map(String) : [];
    if (sameList(currentValue(), ids)) return;
    syncing = true;
    ensureOptions(ids);
    ts.setValue(ids, true);
    syncing = false;
  };

  const options = declare(id + '.options', node.options || [], showOptions);
  declare(id + '.value', node.value ?? [], showValue);

  mounts.push(() => {
    ts = new window.TomSelect(select, {
      plugins: { remove_button: { title: 'Retirer' } },
      maxItems: node.multi ? null : 1,
      valueField: 'value',
      labelField: 'label',
      searchField: ['label'],
      sortField: [{ field: '$order' }, { field: '$score' }],
      options: [],
      items: [],
      create: false,
      hidePlaceholder: true,
      placeholder: node.placeholder || '',
      render: {
        option: (data) => textElement('div', data.label),
        item: (data) => textElement('div', data.label),
        no_results: () => textElement('div', 'Aucun résultat', 'no-results'),
      },
      onChange: () => {
        if (!syncing) userSet(id + '.value', currentValue());
      },
    });
    showOptions(options);
    showValue(props.get(id + '.value'));
  });
  return wrap;
}

function buildInput(node) {
  const el = document.createElement('input');
  el.type = 'text';
  el.id = node.id;
  el.placeholder = node.placeholder || '';
  el.spellcheck = false;
  applyStyle(el, node.style);
  const show = (v) => {
    const text = v === null || v === undefined ? '' : String(v);
    if (el.value !== text) el.value = text;
  };
  show(declare(node.id + '.value', node.value ?? '', show));
  el.addEventListener('input', () => userSet(node.id + '.value', el.value));
  return el;
}

function buildButton(node) {
  const el = document.createElement('button');
  el.type = 'button';
  el.id = node.id;
  el.textContent = String(node.children ?? '');
  applyStyle(el, node.style);
  declare(node.id + '.n_clicks', 0, null);
  el.addEventListener('click', () => userSet(node.id + '.n_clicks', (props.get(node.id + '.n_clicks') || 0) + 1));
  return el;
}

function buildSlider(node) {
  const id = node.id;
  const wrap = document.createElement('div');
  wrap.className = 'nh3-slider' + (node.tooltip ? ' nh3-slider--tip' : '');
  applyStyle(wrap, node.style);
  const target = document.createElement('div');
  target.id = id;
  wrap.appendChild(target);

  const marks = new Map((node.marks || []).map(([v, label]) => [Number(v), String(label)]));
  const clamp = (v) => Math.min(node.max, Math.max(node.min, Number(v)));
  const show = (v) => {
    if (!target.noUiSlider || typeof v !== 'number') return;
    if (Number(target.noUiSlider.get()) !== clamp(v)) target.noUiSlider.set(v, false);
  };
  const initial = declare(id + '.value', node.value, show);

  mounts.push(() => {
    const whole = { to: (v) => Number(Number(v).toFixed(6)), from: (v) => Number(v) };
    window.noUiSlider.create(target, {
      start: [clamp(typeof initial === 'number' ? initial : node.value)],
      // A range given in parts (each with its own step) makes stops of unequal size.
      ...(node.range ? { range: node.range } : { step: node.step, range: { min: node.min, max: node.max } }),
      connect: 'lower',
      keyboardDefaultStep: 1,
      keyboardPageMultiplier: 5,
      format: whole,
      tooltips: node.tooltip ? [{ to: (v) => String(Math.round(v)), from: (v) => Number(v) }] : false,
      pips: {
        mode: 'values',
        values: [...marks.keys()],
        density: 100,
        format: { to: (v) => marks.get(Number(v)) ?? '', from: (v) => Number(v) },
      },
    });
    target.noUiSlider.on('change', (values) => userSet(id + '.value', Number(values[0])));
  });
  return wrap;
}

function buildTabs(node) {
  const el = document.createElement('div');
  el.id = node.id;
  el.className = 'nh3-tabs';
  el.setAttribute('role', 'tablist');
  applyStyle(el, node.style);

  const markSelected = () => {
    const value = props.get(node.id + '.value');
    for (const b of el.children) {
      const on = b.__value === value;
      b.classList.toggle('nh3-tab--selected', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
  };
  // The buttons stay while the list of tabs stays: a press that ends on a button replaced in
  // between would make no click, and a focused tab would lose its focus at every tick.
  const showTabs = (tabs) => {
    const list = Array.isArray(tabs) ? tabs.filter((t) => t && typeof t === 'object') : [];
    const buttons = Array.from(el.children);
    list.forEach((t, i) => {
      const label = String(t.label ?? t.value ?? '');
      const value = String(t.value ?? '');
      let b = buttons[i];
      if (!b) {
        b = textElement('button', label, 'nh3-tab');
        b.type = 'button';
        b.setAttribute('role', 'tab');
        b.addEventListener('click', () => userSet(node.id + '.value', b.__value));
        el.appendChild(b);
      } else if (b.textContent !== label) {
        b.textContent = label;
      }
      b.__value = value;
    });
    for (let i = list.length; i < buttons.length; i += 1) buttons[i].remove();
    markSelected();
  };
  const tabs = declare(node.id + '.children', node.children || [], showTabs);
  declare(node.id + '.value', node.value ?? 'overview', markSelected);
  showTabs(tabs);
  return el;
}

function buildStore(node) {
  const el = document.createElement('div');
  el.id = node.id;
  el.hidden = true;
  const show = (v) => { el.dataset.value = JSON.stringify(v === undefined ? null : v); };
  show(declare(node.id + '.data', node.data ?? null, show));
  return el;
}

function buildInterval(node) {
  const el = document.createElement('div');
  el.id = node.id;
  el.hidden = true;
  const show = (n) => { el.dataset.n = String(n); };
  show(declare(node.id + '.n_intervals', 0, show));
  const period = Number(node.interval) || START.refresh_ms;
  mounts.push(() => {
    setInterval(() => {
      setProp(node.id + '.n_intervals', (props.get(node.id + '.n_intervals') || 0) + 1, false);
      Promise.all(fire([node.id + '.n_intervals'])).then((results) => reach.tickSettled(results));
      reach.show();  // the banner's count goes on while calls hang
    }, period);
  });
  return el;
}

// Hands a file to the browser, which saves it like any download.
function saveFile(data) {
  if (!data || typeof data !== 'object' || typeof data.filename !== 'string') return;
  // A long window's file comes from the station as it is read: the browser saves it as it arrives.
  if (typeof data.url === 'string' && data.url.startsWith('/_download/')) {
    clickDownload(data.url, data.filename);
    return;
  }
  let content = data.content === undefined || data.content === null ? '' : String(data.content);
  if (data.base64) {
    const bin = atob(content);
    content = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }
  const blob = new Blob([content], { type: typeof data.type === 'string' ? data.type : 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  clickDownload(url, data.filename);
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function clickDownload(href, filename) {
  const a = document.createElement('a');
  a.href = href;
  a.download = filename;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function buildDownload(node) {
  const el = document.createElement('div');
  el.id = node.id;
  el.hidden = true;
  declare(node.id + '.data', null, saveFile);
  return el;
}

function build(node) {
  const kind = kindOf(node);
  if (kind === null) return null;
  if (kind === '#text') return document.createTextNode(String(node));
  if (kind === '#list') {
    const frag = document.createDocumentFragment();
    node.forEach((c) => { const n = build(c); if (n) frag.appendChild(n); });
    return frag;
  }
  switch (node.type) {
    case 'dropdown': return buildDropdown(node);
    case 'input': return buildInput(node);
    case 'button': return buildButton(node);
    case 'slider': return buildSlider(node);
    case 'tabs': return buildTabs(node);
    case 'store': return buildStore(node);
    case 'interval': return buildInterval(node);
    case 'download': return buildDownload(node);
    default: break;
  }
  if (kind === '#chart') {
    const holder = document.createElement('div');
    setContent(holder, node);
    return holder;
  }
  const el = document.createElement(kind);
  applyStyle(el, node.style);
  applyClass(el, node);
  if (typeof node.id === 'string') {
    // A component with an id: its children are a property that handlers may set.
    el.id = node.id;
    const show = (children) => setContent(el, children);
    declare(node.id + '.children', node.children ?? null, show);
    mounts.push(() => show(props.get(node.id + '.children')));
  } else {
    const child = build(node.children);
    if (child) el.appendChild(child);
  }
  return el;
}

// ---------------------------------------------------------------- start

function start() {
  const root = document.getElementById('page-root');
  const banner = document.createElement('div');
  banner.id = 'station-banner';
  banner.className = 'nh3-banner';
  banner.setAttribute('role', 'alert');
  banner.hidden = true;
  declare('chart_rev.data', {}, null);
  declare('tab-content.change', null, applyChartChange);
  root.replaceChildren(build(START.layout), banner);
  mounts.splice(0).forEach((m) => m());
  buildSettingsToggle(root.firstElementChild);
  followFirstRowHeight(root.firstElementChild);

  const byName = new Map(HANDLERS.map((h) => [h.name, h]));
  // Page load: refresh_devices_cb, then build_tabs on its answer (through the selection it sets);
  // render_tab and write_records at once.
  const waits = [];
  const refresh = call(byName.get('refresh_devices_cb')).then((applied) => {
    // Its answer set the selection, which called build_tabs; without an answer, call it here.
    if (!applied || !applied.includes('devs.value')) return call(byName.get('build_tabs'));
    return latest.get('build_tabs');
  });
  waits.push(refresh);
  for (const h of HANDLERS) {
    if (h.atLoad && h.name !== 'refresh_devices_cb' && h.name !== 'build_tabs') waits.push(call(h));
  }
  Promise.allSettled(waits).then(() => { stats.loadSettledAt = performance.now(); });
  loadPlotly();
}

// Narrow screens show the cards first: the control rows fold behind one line that opens them on
// a tap (station.css hides the line on wider screens, where the rows always show).
function buildSettingsToggle(pageNode) {
  const firstRow = pageNode && pageNode.querySelector('.nh3-controls');
  if (!firstRow) return;
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.id = 'settings-toggle';
  toggle.className = 'nh3-settings-toggle';
  const show = (open) => {
    pageNode.classList.toggle('nh3-settings-open', open);
    toggle.setAttribute('aria-expanded', String(open));
    toggle.textContent = open ? 'R\u00e9glages \u25b4' : 'R\u00e9glages \u25be';
  };
  toggle.addEventListener('click', () => show(!pageNode.classList.contains('nh3-settings-open')));
  show(false);
  firstRow.before(toggle);
}

// The second control row sticks right under the first one: station.css places it from the first
// row's height, which grows with the boards chosen in the dropdown.
function followFirstRowHeight(pageNode) {
  const firstRow = pageNode && pageNode.querySelector('.nh3-controls--first');
  if (!firstRow || typeof ResizeObserver !== 'function') return;
  const keep = () => pageNode.style.setProperty('--nh3-first-row-height', `${firstRow.offsetHeight}px`);
  new ResizeObserver(keep).observe(firstRow);
  keep();
}

window.nh3Station = { props: () => Object.fromEntries(props), stats, handlers: HANDLERS.map((h) => h.name) };

start();
