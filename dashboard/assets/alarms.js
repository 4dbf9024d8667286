// The page's alarms: a red bar at the top listing the alarms that fire or wait for an
// acknowledgement, each with "Acquitter"; an "Alarmes" panel to edit the rules (through the
// station: its rules file stays the one truth) and to read the journal of the last 7 days; an
// optional sound on a new alarm (off by default, saved in this page). Everything shown is what the
// station answers, so a second page sees the same alarms. Network texts go in by textContent only.

const REFRESH_MS = 1000;
const SOUND_KEY = 'nh3.alarmSound';

let bar = null;
let list = null;
let panel = null;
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
  } catch (e) { /* the station is away: the bar keeps what it showed */ }
  busy = false;
}

async function acknowledge(board, rule) {
  try {
    const out = await callHandler('alarm_ack', { 'alarm.board': board, 'alarm.rule': rule });
    if (Array.isArray(out.alarms)) showAlarms(out.alarms);
  } catch (e) { /* shown again at the next refresh */ }
}

function showRules(out, message) {
  const text = document.getElementById('alarm-rules');
  if (typeof out.rules === 'string' && message !== null) text.value = out.rules;
  const msg = document.getElementById('alarm-rules-msg');
  msg.textContent = message || '';
  msg.className = out.rules_error ? 'alarm-msg alarm-error' : 'alarm-msg';
  const body = document.getElementById('alarm-journal-rows');
  body.replaceChildren();
  for (const row of out.journal || []) {
    body.append(el('tr', {}, row.map((f) => el('td', { textContent: String(f) }))));
  }
}

async function openRules() {
  panel.hidden = !panel.hidden;
  if (panel.hidden) return;
  try {
    showRules(await callHandler('alarm_rules'), '');
  } catch (e) { document.getElementById('alarm-rules-msg').textContent = 'Station injoignable.'; }
}

async function saveRules() {
  const text = document.getElementById('alarm-rules').value;
  try {
    const out = await callHandler('alarm_rules_save', { 'alarm.rules': text });
    if (out.rules_error) {
      showRules(out, null);
      document.getElementById('alarm-rules-msg').textContent = 'Refus\u00e9: ' + out.rules_error;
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
  const open = el('button', { id: 'btn-alarms', className: 'alarm-tab', textContent: 'Alarmes' });
  open.addEventListener('click', openRules);
  const save = el('button', { id: 'btn-alarm-rules-save', textContent: 'Enregistrer' });
  save.addEventListener('click', saveRules);
  panel = el('section', { id: 'alarm-panel', className: 'alarm-panel', hidden: true }, [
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
  const tools = el('div', { id: 'alarm-tools', className: 'alarm-tools' }, [
    open, el('label', {}, [sound, ' son sur nouvelle alarme']),
  ]);
  const root = document.getElementById('page-root');
  document.body.insertBefore(bar, root);
  document.body.insertBefore(tools, root);
  document.body.insertBefore(panel, root);
}

build();
refresh();
setInterval(refresh, REFRESH_MS);
