// The calibration panel of a board's tab. Everything goes through the station: the page sends
// the span and the concentration, the station takes the medians from its own rows and keeps the
// points in its calibration file; the panel only shows what the station answers, so every page
// shows the same calibration. Texts from the network reach the page through textContent only.

const REFRESH_MS = 5000;

let panel = null;
let board = null;          // the board whose tab is shown, or null
let lastState = null;
let refreshedAt = 0;
let busy = false;

async function callHandler(name, inputs) {
  const res = await fetch('/_handler/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ inputs }),
    cache: 'no-store',
    credentials: 'same-origin',
  });
  if (!res.ok) throw new Error(name + ': HTTP ' + res.status);
  const body = await res.json();
  return (body && body.outputs) || {};
}

function el(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const c of children || []) node.append(c);
  return node;
}

const grouped = (x, decimals) => Number(x).toLocaleString('en-US',
  { minimumFractionDigits: decimals, maximumFractionDigits: decimals });

function currentTab() {
  const props = window.nh3Station ? window.nh3Station.props() : {};
  const tab = props['tabs.value'];
  return typeof tab === 'string' && tab !== 'overview' ? tab : null;
}

// The span of PC times the board's charts show now (their zoom included), as the page has them.
function shownSpan() {
  const chart = document.querySelector('#tab-content .js-plotly-plot');
  const range = chart && chart._fullLayout && chart._fullLayout.xaxis && chart._fullLayout.xaxis.range;
  if (!range || range.length !== 2) return null;
  return { from: String(range[0]), to: String(range[1]) };
}

function build() {
  const tabContent = document.getElementById('tab-content');
  if (!tabContent) return null;
  const p = el('section', { id: 'calib-panel', className: 'calib-panel' });
  const ppm = el('input', { id: 'calib-ppm', type: 'number', min: '0', step: 'any', value: '25' });
  const minutes = el('input', { id: 'calib-minutes', type: 'number', min: '1', step: '1', value: '5' });
  const useShown = el('input', { id: 'calib-use-shown', type: 'radio', name: 'calib-span', checked: true });
  const useLast = el('input', { id: 'calib-use-last', type: 'radio', name: 'calib-span' });
  const clean = el('button', { id: 'btn-calib-clean', textContent: 'air propre', className: 'calib-btn' });
  const gas = el('button', { id: 'btn-calib-gas', textContent: '25 ppm', className: 'calib-btn' });
  ppm.addEventListener('input', () => { gas.textContent = (ppm.value || '?') + ' ppm'; });
  clean.addEventListener('click', () => addPoint(0));
  gas.addEventListener('click', () => {
    const c = Number(ppm.value);
    if (!(c > 0)) { message('Concentration invalide.', true); return; }
    addPoint(c);
  });
  p.append(
    el('h3', { textContent: '\u00c9talonnage NH\u2083' }),
    el('div', { className: 'calib-row' }, [
      el('label', {}, [useShown, ' plage affich\u00e9e ']),
      el('label', {}, [useLast, ' derni\u00e8res ', minutes, ' min']),
    ]),
    el('div', { className: 'calib-row' }, [clean, ' ', ppm, ' ', gas]),
    el('div', { id: 'calib-msg', className: 'calib-msg' }),
    el('div', { id: 'calib-conditions', className: 'calib-msg' }),
    el('ol', { id: 'calib-points', className: 'calib-points' }),
    el('div', { id: 'calib-curve', className: 'calib-curve' }),
  );
  tabContent.after(p);
  return p;
}

function message(text, error) {
  const m = document.getElementById('calib-msg');
  if (!m) return;
  m.textContent = text || '';
  m.classList.toggle('calib-error', Boolean(error));
}

async function addPoint(concentration) {
  if (!board || busy) return;
  const inputs = { 'calib.board': board, 'calib.ppm': concentration };
  if (document.getElementById('calib-use-last').checked) {
    inputs['calib.minutes'] = Number(document.getElementById('calib-minutes').value) || 5;
  } else {
    const span = shownSpan();
    if (!span) { message('Aucune plage affich\u00e9e: attendez les courbes.', true); return; }
    inputs['calib.from'] = span.from;
    inputs['calib.to'] = span.to;
  }
  await change('calibration_add', inputs, 'Point ajout\u00e9.');
}

async function removePoint(index) {
  if (!board || busy) return;
  await change('calibration_remove', { 'calib.board': board, 'calib.index': index }, 'Point supprim\u00e9.');
}

// One change asked of the station; its answer is the calibration as the station now holds it.
async function change(name, inputs, done) {
  busy = true;
  try {
    const out = await callHandler(name, inputs);
    show(out.calibration);
    message(out.calibration_error || done, Boolean(out.calibration_error));
  } catch (err) {
    message('La station n\u2019a pas r\u00e9pondu.', true);
  } finally {
    busy = false;
  }
}

function show(state) {
  const list = document.getElementById('calib-points');
  if (!state || state.board !== board || !list) return;
  lastState = state;
  list.replaceChildren();
  for (const p of state.points || []) {
    const conc = p.ppm === 0 ? 'air propre' : grouped(p.ppm, 1) + ' ppm';
    const span = p.from ? ' \u2014 ' + p.from.replace('T', ' ') + ' \u2192 ' + p.to.replace('T', ' ') : '';
    const rows = p.rows !== null && p.rows !== undefined ? ' (' + p.rows + ' mesures)' : '';
    const remove = el('button', { textContent: 'Supprimer', className: 'calib-remove' });
    remove.addEventListener('click', () => removePoint(p.index));
    list.append(el('li', { className: 'calib-point' }, [
      el('span', { textContent: 'R2 ' + grouped(p.r2_ohm, 0) + ' \u03a9 : ' + conc + span + rows + ' ' }), remove]));
  }
  const cond = document.getElementById('calib-conditions');
  cond.textContent = (state.points || []).length === 0 ? 'Aucun point: NH\u2083 non \u00e9talonn\u00e9.'
    : (state.has_curve ? 'Courbe' : 'Il faut encore un point de gaz') +
      ' \u2014 conditions des points : ' + grouped(state.t_c, 1) + ' \u00b0C, ' + grouped(state.rh_pct, 1) + ' %RH';
  drawCurve(state);
}

function drawCurve(state) {
  const area = document.getElementById('calib-curve');
  if (!area || !window.Plotly) return;
  const positive = (pairs) => pairs.filter((p) => p[1] !== null && p[1] > 0);
  const curve = positive(state.curve || []);
  const recent = positive(state.recent || []);
  const gasPoints = (state.points || []).filter((p) => p.ppm > 0);
  const data = [
    { type: 'scatter', mode: 'lines', name: 'courbe', x: curve.map((p) => p[0]), y: curve.map((p) => p[1]),
      line: { color: '#4cc9f0', width: 2 } },
    { type: 'scatter', mode: 'markers', name: 'mesures r\u00e9centes', x: recent.map((p) => p[0]),
      y: recent.map((p) => p[1]), marker: { color: '#98a6bd', size: 4 } },
    { type: 'scatter', mode: 'markers', name: 'points', x: gasPoints.map((p) => p.r2_ohm),
      y: gasPoints.map((p) => p.ppm), marker: { color: '#ff7a59', size: 10 } },
  ];
  const shapes = (state.points || []).filter((p) => p.ppm === 0).map((p) => ({
    type: 'line', xref: 'x', yref: 'paper', x0: p.r2_ohm, x1: p.r2_ohm, y0: 0, y1: 1,
    line: { color: '#ff7a59', dash: 'dot' } }));
  const layout = {
    title: { text: 'R2 \u2192 NH\u2083 (log-log)', x: 0, xref: 'container', xanchor: 'left' },
    paper_bgcolor: '#0e1624', plot_bgcolor: '#0e1624', font: { color: '#e8edf4' }, height: 320,
    margin: { l: 60, r: 20, t: 40, b: 50 }, shapes, uirevision: state.board,
    xaxis: { type: 'log', title: { text: 'R2 (\u03a9)' }, gridcolor: '#1b2434' },
    yaxis: { type: 'log', title: { text: 'ppm' }, gridcolor: '#1b2434' },
    legend: { orientation: 'h', x: 0.01, y: 1.12 },
  };
  window.Plotly.react(area, data, layout, { displaylogo: false, responsive: true, showSendToCloud: false });
}

async function refresh() {
  if (!board || busy) return;
  const asked = board;
  refreshedAt = Date.now();
  try {
    const out = await callHandler('calibration_state', { 'calib.board': asked });
    if (asked === board) show(out.calibration);
  } catch (err) {
    // The next refresh asks again.
  }
}

// The panel stands under a board's tab only: leaving it gives the curve's chart back and takes
// the panel (and its buttons) out of the page.
function follow() {
  const tab = currentTab();
  if (tab !== board) {
    if (panel) {
      const area = document.getElementById('calib-curve');
      if (window.Plotly && area) window.Plotly.purge(area);
      panel.remove();
      panel = null;
    }
    board = tab;
    lastState = null;
    refreshedAt = 0;
  }
  if (!board) return;
  if (!panel || !panel.isConnected) {
    panel = build();
    if (!panel) return;
  }
  if (Date.now() - refreshedAt >= REFRESH_MS) refresh();
  else if (lastState && window.Plotly && !document.querySelector('#calib-curve .main-svg')) drawCurve(lastState);
}

setInterval(follow, 500);
follow();

window.nh3Calibration = { refresh, state: () => lastState };
