// The page's alarms: a red bar at the top listing the alarms that fire or wait for an
// acknowledgement, each with "Acquitter"; an "Alarmes" tab beside the boards' tabs to edit the
// rules (through the station: its rules file stays the one truth) and to read the journal of the
// last 7 days; an optional sound on a new alarm (off by default, saved in this page). Everything
// shown is what the station answers, so a second page sees the same alarms. Network texts go in
// by textContent only.

const REFRESH_MS = 1000;
// The journal shown in the tab is read again this often while the tab is open.
const JOURNAL_REFRESH_MS = 5000;
const SOUND_KEY = 'nh3.alarmSound';

let bar = null;
let list = null;
let panel = null;
let tab = null;
let shownRules = null;  // the rules text as last answered: the editor keeps what the operator typed
let journalAt = 0;
let known = null;  // alarms seen at the last refresh (null before the first)
let busy = false;

async function callHandler(name, inputs) {
  const res = await fetch('/_handler/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ inputs: inputs || {} }),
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

function soundOn() {
  try { return localStorage.getItem(SOUND_KEY) === '1'; } catch (e) { return false; }
}

function beep() {
  try {
    const ctx = new (window.AudioContext || window.webkitAudioContext)();
    const osc = ctx.createOscillator();
    osc.frequency.value = 880;
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.4);
  } catch (e) { /* no sound on this browser */ }
}

const keyOf = (a) => a.board + '\u0000' + a.rule + '\u0000' + a.since;

function showAlarms(alarms) {
  list.replaceChildren();
  for (const a of alarms) {
    const what = a.board + ' \u00ab ' + a.rule + ' \u00bb ' + a.value + (a.unit ? ' ' + a.unit : '') +
      ' depuis ' + String(a.since).replace('T', ' ') +
      (a.state === 'firing' ? (a.acknowledged ? ' (acquitt\u00e9e)' : '') : ' (termin\u00e9e)');
    const row = el('div', { className: 'alarm-row' }, [el('span', { className: 'alarm-text', textContent: what })]);
    if (!a.acknowledged || a.state !== 'firing') {
      const ack = el('button', { className: 'alarm-ack', textContent: 'Acquitter' });
      ack.addEventListener('click', () => acknowledge(a.board, a.rule));
      row.append(ack);
    }
    list.append(row);
  }
  bar.hidden = alarms.length === 0;
  const keys = new Set(alarms.map(keyOf));
  if (known !== null && soundOn() && alarms.some((a) => a.state === 'firing' && !known.has(keyOf(a)))) beep();
  known = keys;
}

async function refresh() {
  if (busy) return;
  busy = true;
  try {
    const out = await callHandler('alarms_state');
    if (Array.isArray(out.alarms)) showAlarms(out.alarms);
    if (!panel.hidden && Date.now() - journalAt >= JOURNAL_REFRESH_MS) await loadRules(undefined);
  } catch (e) { /* the station is away: the bar keeps what it showed */ }
  busy = false;
}

async function acknowledge(board, rule) {
  try {
    const out = await callHandler('alarm_ack', { 'alarm.board': board, 'alarm.rule': rule });
    if (Array.isArray(out.alarms)) showAlarms(out.alarms);
  } catch (e) { /* shown again at the next refresh */ }
}

// `message`: a text replaces the message and the editor's text; undefined (the periodic reload)
// replaces the editor's text only while the operator is not changing it; null (a refused text)
// keeps both, so the text can be mended.
function showRules(out, message) {
  const text = document.getElementById('alarm-rules');
  if (typeof out.rules === 'string' && message !== null) {
    if (message !== undefined || shownRules === null || text.value === shownRules) text.value = out.rules;
    shownRules = out.rules;
  }
  if (typeof message === 'string') {
    const msg = document.getElementById('alarm-rules-msg');
    msg.textContent = message;
    msg.className = 'alarm-msg';
  }
  const body = document.getElementById('alarm-journal-rows');
  body.replaceChildren();
  for (const row of out.journal || []) {
    body.append(el('tr', {}, row.map((f) => el('td', { textContent: String(f) }))));
  }
}

async function loadRules(message) {
  journalAt = Date.now();
  try {
    showRules(await callHandler('alarm_rules'), message);
  } catch (e) { document.getElementById('alarm-rules-msg').textContent = 'Station injoignable.'; }
}

// The "Alarmes" tab takes the place of the boards' content while it is open; a board's tab
// brings that back. The boards' tab strip is the page runtime's: this tab sits beside it.
function showTab(open) {
  panel.hidden = !open;
  tab.classList.toggle('nh3-tab--selected', open);
  tab.setAttribute('aria-selected', open ? 'true' : 'false');
  document.body.classList.toggle('alarm-tab-open', open);
  const content = document.getElementById('tab-content');
  if (content) content.hidden = open;
  // Charts drawn while hidden take their size again.
  if (!open) window.dispatchEvent(new Event('resize'));
}

function openTab() {
  if (!panel.hidden) return;
  showTab(true);
  shownRules = null;
  loadRules('');
}

async function saveRules() {
  const text = document.getElementById('alarm-rules').value;
  try {
    const out = await callHandler('alarm_rules_save', { 'alarm.rules': text });
    if (out.rules_error) {
      showRules(out, null);
      const msg = document.getElementById('alarm-rules-msg');
      msg.textContent = 'Refus\u00e9: ' + out.rules_error;
      msg.className = 'alarm-msg alarm-error';
    } else {
      showRules(out, 'R\u00e8gles enregistr\u00e9es.');
    }
  } catch (e) { document.getElementById('alarm-rules-msg').textContent = 'Station injoignable.'; }
}

function build() {
  list = el('div', { id: 'alarm-list' });
  bar = el('div', { id: 'alarm-bar', className: 'alarm-bar', hidden: true }, [list]);
  const sound = el('input', { id: 'alarm-sound', type: 'checkbox', checked: soundOn() });
  sound.addEventListener('change', () => {
    try { localStorage.setItem(SOUND_KEY, sound.checked ? '1' : '0'); } catch (e) { /* kept for this visit */ }
  });
  tab = el('button', { id: 'btn-alarms', type: 'button', className: 'nh3-tab alarm-tab', textContent: 'Alarmes' });
  tab.setAttribute('role', 'tab');
  tab.setAttribute('aria-selected', 'false');
  tab.addEventListener('click', openTab);
  const save = el('button', { id: 'btn-alarm-rules-save', type: 'button', textContent: 'Enregistrer' });
  save.addEventListener('click', saveRules);
  panel = el('section', { id: 'alarm-panel', className: 'alarm-panel', hidden: true }, [
    el('label', { className: 'alarm-sound' }, [sound, ' son sur nouvelle alarme']),
    el('h3', { textContent: 'R\u00e8gles d\u2019alarme' }),
    el('textarea', { id: 'alarm-rules', rows: 14, spellcheck: false }),
    el('div', {}, [save, el('span', { id: 'alarm-rules-msg', className: 'alarm-msg' })]),
    el('h3', { textContent: 'Journal (7 jours)' }),
    el('table', { id: 'alarm-journal', className: 'alarm-journal' }, [
      el('thead', {}, [el('tr', {}, ['Heure', 'Carte', 'R\u00e8gle', '\u00c9tat', 'Valeur']
        .map((h) => el('th', { textContent: h })))]),
      el('tbody', { id: 'alarm-journal-rows' }),
    ]),
  ]);
  const root = document.getElementById('page-root');
  document.body.insertBefore(bar, root);
  const boardTabs = document.getElementById('tabs');
  const content = document.getElementById('tab-content');
  if (boardTabs && content) {
    // One row: the boards' tabs, then this one; the panel where the boards' content goes.
    const row = el('div', { id: 'tab-row', className: 'alarm-tab-row' });
    boardTabs.before(row);
    row.append(boardTabs, tab);
    content.before(panel);
    boardTabs.addEventListener('click', (e) => { if (e.target.closest('button')) showTab(false); });
  } else {
    document.body.insertBefore(el('div', { className: 'alarm-tab-row' }, [tab]), root);
    document.body.insertBefore(panel, root);
  }
}

build();
refresh();
setInterval(refresh, REFRESH_MS);
