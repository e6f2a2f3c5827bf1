// fruweb's page: draws the chassis from /api/machine and keeps it live with the event
// stream (/api/events). No framework, nothing fetched from elsewhere.
'use strict';

const STATE_TEXT = { on: 'ON', pending: 'PEND', off: 'OFF', absent: '—' };
const STATE_WORDS = { on: 'powered', pending: 'power-on pending', off: 'present, powered off', absent: 'absent' };
const MAX_LIST = 200;

// What the page holds, also read by the browser tests.
const fruweb = (window.fruweb = {
  boot: '', seq: 0,     // the stream position the page has applied
  regions: {},          // name -> region model (with "rev")
  reloads: 0,           // full loads of /api/machine
  resyncs: 0,           // resync notices received
  gaps: 0,              // events that did not follow the previous one
  duplicates: 0,        // events received again (a resume or a reload already had them)
  received: 0,          // events received over the stream
  selected: '',
  connected: false,
  names: { classes: {}, modules: {} },  // unit classes' and module kinds' short names
});

let source = null;

// The server's own address for the page's requests: a page opened with a log-in in its
// address (user:password@host) resolves relative URLs with the credentials in
// them, which fetch() refuses; the origin carries none.
function api(path) {
  return location.origin + path;
}

// Opened with the token in its address (the URL fruweb prints), the page now holds it in
// a cookie: the token leaves the address bar and the history.
if (new URLSearchParams(location.search).has('token')) {
  history.replaceState(null, '', location.pathname);
}
let reloading = null;   // a running reload; events arriving meanwhile wait in `held`
let held = [];
let detailsTimer = 0;

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('data-') || k.startsWith('aria-') || k === 'title' || k === 'role') e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const k of kids) if (k !== null && k !== undefined) e.append(k);
  return e;
}

function hex(v, digits) {
  return v === null || v === undefined ? '' : '0x' + (v >>> 0).toString(16).padStart(digits, '0');
}

function cursorText() {
  return fruweb.boot ? fruweb.boot + ':' + fruweb.seq : String(fruweb.seq);
}

// ---- Drawing ---------------------------------------------------------------------------

// The names of unit classes and module kinds come with /api/machine ("names"), from the
// server's one table of them.
function shortTitle(u) {
  if (u.state === 'absent') return 'empty';
  return fruweb.names.classes[u.class] || u.class || u.title;
}

function moduleText(u) {
  return (u.modules || []).map((m) => `${fruweb.names.modules[m.kind] || m.kind} ${m.present}/${m.total}`).join(' · ');
}

function moduleTitle(u) {
  return (u.modules || []).map((m) => `${m.kind}: ${m.present} of ${m.total} present`).join(', ');
}

// Card slots drawn small: IOC2 -> C2, PAR1 -> P1.
function cardLabel(slot) {
  return slot.replace(/^IOC/, 'C').replace(/^PAR/, 'P');
}

function unitButton(u, extraClass, label) {
  const missing = (u.modules || []).some((m) => m.present < m.total);
  const words = STATE_WORDS[u.state] || u.state;
  const b = el('button', {
    class: 'unit ' + (extraClass || ''), type: 'button',
    'data-id': u.id, 'data-state': u.state, 'data-class': u.class || '',
    'aria-pressed': String(fruweb.selected === u.id),
    title: `${u.id}: ${u.title || 'empty slot'} (${words})`,
    'aria-label': `${u.id} ${u.title || 'empty slot'}: ${words}`,
  },
  el('span', { class: 'slot', text: label || u.slot }),
  el('span', { class: 'name', text: shortTitle(u) }),
  el('span', { class: 'badge', text: STATE_TEXT[u.state] || u.state }));
  const mods = moduleText(u);
  if (mods) b.append(el('span', { class: 'mods' + (missing ? ' missing' : ''), text: mods, title: moduleTitle(u) }));
  if (fruweb.selected === u.id) b.classList.add('selected');
  b.addEventListener('click', (ev) => { ev.stopPropagation(); select(u.id); });
  return b;
}

function drawSimple(r) { return unitButton(r.unit, r.kind); }

function drawCsb(r) {
  const u = r.unit;
  const box = el('div', { class: 'csb' });
  box.append(unitButton(u, 'csbboard'));
  const kids = el('div', { class: 'csbkids' });
  for (const s of u.slots) kids.append(unitButton(s, 'small'));
  box.append(kids);
  return box;
}

function drawExb(r) {
  const u = r.unit;
  const col = el('div', { class: 'exb', 'data-region': r.name });
  col.append(unitButton(u, 'exbboard', r.name));
  for (const s of u.slots) {
    const slotBox = el('div', { class: 'slotbox ' + s.slot.toLowerCase() });
    slotBox.append(unitButton(s, 'board'));
    if (s.slots && s.slots.length) {
      const cards = el('div', { class: 'cards' });
      for (const c of s.slots) cards.append(unitButton(c, 'card', cardLabel(c.slot)));
      slotBox.append(cards);
    }
    col.append(slotBox);
  }
  return col;
}

function placeOf(name) {
  if (name.startsWith('FT')) return document.getElementById('fans');
  if (name.startsWith('PS')) return document.getElementById('psus');
  if (name === 'CSB0') return document.getElementById('csb0');
  if (name === 'CSB1') return document.getElementById('csb1');
  if (name === 'CP') return document.getElementById('cp');
  return document.getElementById('exbs');
}

function drawRegion(r) {
  let holder = document.getElementById('r-' + r.name);
  if (!holder) {
    holder = el('div', { class: 'region', id: 'r-' + r.name, 'data-region': r.name });
    placeOf(r.name).append(holder);
  }
  const drawn = r.kind === 'exb' ? drawExb(r) : r.kind === 'csb' ? drawCsb(r) : drawSimple(r);
  holder.replaceChildren(drawn);
}

// Applies a region unless the page already holds a newer copy of it.
function applyRegion(r) {
  const have = fruweb.regions[r.name];
  if (have && have.rev > r.rev) return false;
  fruweb.regions[r.name] = r;
  drawRegion(r);
  return true;
}

// ---- Events ----------------------------------------------------------------------------

const pad = (n, w = 2) => String(n).padStart(w, '0');

// "2026-12-31 11:00:00.123 CET": the browser's local date, time and zone of an RFC 3339
// time (vexad writes UTC), so that rows of several days and hosts read unambiguously.
function timeText(t) {
  const d = new Date(t || '');
  if (isNaN(d)) return t || '';
  const zone = (new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' }).formatToParts(d)
    .find((p) => p.type === 'timeZoneName') || { value: '' }).value;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)} ${zone}`;
}

const CHANGE_TEXT = {
  inserted: '▲ inserted', removed: '▼ removed', 'powered-on': '● powered on',
  'powered-off': '○ powered off', 'build-failed': '✕ build failed',
};

function causeText(c) {
  if (!c) return '';
  if (c.type === 'hot-plug') return `hot-plug ${c.method || ''}`.trim();
  if (c.type === 'rebuild') return `rebuild (${c.reason || ''})`;
  return c.type || '';
}

// One row of an event list: a tree event, a unit record (which opens into the tree events
// it names), a rebuild (which opens into everything between its begin and its end), or a
// gap the history records.
function eventItem(e) {
  const rec = e.record && e.record !== 'event' ? e.record : '';
  let kind, what, unit, extra;
  if (rec === 'unit') {
    kind = 'record ' + e.change;
    what = CHANGE_TEXT[e.change] || e.change;
    unit = e.unit;
    extra = `${e.kind || ''} · ${causeText(e.cause)}`;
  } else if (rec === 'rebuild-begin' || rec === 'rebuild-end') {
    kind = 'rebuild';
    what = '⟳ rebuild';
    unit = e.reason || '';
    extra = rec === 'rebuild-end' ? `${e.units} units, ${e.modules} modules` : 'in progress…';
  } else if (rec === 'gap') {
    kind = 'gap';
    what = '⚠ gap';
    unit = 'the history missed events';
    extra = e.reason || '';
  } else {
    kind = e.name === 'vexa-fru-added' ? 'added' : e.name === 'vexa-fru-removed' ? 'removed' : 'other';
    what = kind === 'added' ? '▲ added' : kind === 'removed' ? '▼ removed' : e.name;
    unit = e.unit || e.path || '(outside the chassis)';
    extra = e.class || '';
  }
  const li = el('li', { class: 'ev ' + kind, 'data-seq': e.seq, 'data-unit': e.unit || '' });
  const row = el('div', { class: 'evrow' },
    el('span', { class: 'evtime', text: timeText(e.time) }),
    el('span', { class: 'evkind', text: what }),
    el('span', { class: 'evunit', text: unit }),
    el('span', { class: 'evclass', text: extra }));
  li.append(row);
  li.title = rec ? `#${e.seq} ${rec} ${e.path || ''}` : `#${e.seq} ${e.name} ${e.path}`;
  if (e.unit) row.addEventListener('click', () => select(e.unit));
  return li;
}

// Makes `li` a group that opens into `children` (rows, newest first).
function groupRow(li) {
  let inner = li.querySelector(':scope > ol.evgroup');
  if (inner) return inner;
  inner = el('ol', { class: 'evgroup' });
  inner.hidden = true;
  const toggle = el('button', { class: 'evtoggle', type: 'button', text: '▸', 'aria-expanded': 'false' });
  toggle.addEventListener('click', (ev) => {
    ev.stopPropagation();
    inner.hidden = !inner.hidden;
    toggle.textContent = inner.hidden ? '▸' : '▾';
    toggle.setAttribute('aria-expanded', String(!inner.hidden));
  });
  li.querySelector(':scope > .evrow .evkind').prepend(toggle);
  li.append(inner);
  return inner;
}

// Adds a stream element to an event list (newest first): a unit record takes the rows of
// the tree events it names (a board pull is one row), a rebuild's begin opens a row that
// takes everything up to its end. `state` follows the rebuild in progress of this list.
function addTo(list, e, state) {
  const li = eventItem(e);
  if (e.record === 'rebuild-end' && state.rebuild) {
    const open = state.rebuild;
    state.rebuild = null;
    open.querySelector(':scope > .evrow .evclass').textContent = `${e.units} units, ${e.modules} modules`;
    open.dataset.end = e.seq;
    return;
  }
  if (state.rebuild) {
    groupRow(state.rebuild).prepend(li);
    return;
  }
  if (e.record === 'unit' && (e.events || []).length) {
    const inner = groupRow(li);
    for (const seq of e.events) {
      const row = list.querySelector(`:scope > li[data-seq="${seq}"]`);
      if (row) inner.prepend(row);
    }
  }
  list.prepend(li);
  if (e.record === 'rebuild-begin') state.rebuild = li;
  while (list.children.length > MAX_LIST) list.lastElementChild.remove();
}

const liveList = { rebuild: null };

function addEvent(e) {
  addTo(document.getElementById('events'), e, liveList);
}

function setCursor(boot, seq) {
  fruweb.boot = boot;
  fruweb.seq = seq;
  document.getElementById('seq').textContent = seq;
}

function onFru(e) {
  fruweb.received++;
  if (e.boot === fruweb.boot && e.seq <= fruweb.seq) {
    fruweb.duplicates++;  // covered by a reload
    return;
  }
  // Position 0 is the start of the stream, or (with a vexad that cannot say where its
  // stream is) unknown; from then on every event must follow the one before.
  if (e.boot === fruweb.boot && fruweb.seq > 0 && e.seq !== fruweb.seq + 1) fruweb.gaps++;
  setCursor(e.boot, e.seq);
  addEvent(e);
  document.getElementById('event-count').textContent = `(last #${e.seq})`;
  if (fruweb.selected && (e.unit === fruweb.selected || (e.unit || '').startsWith(fruweb.selected + '/')))
    refreshDetailsSoon();
}

function onState(s) {
  let touched = false;
  for (const r of s.regions) if (applyRegion(r) && fruweb.selected.split('/')[0] === r.name) touched = true;
  if (touched) refreshDetailsSoon();
}

function setConnection(state, text) {
  document.body.dataset.connection = state;
  document.getElementById('conn-text').textContent = text;
}

function onStatus(st) {
  if (st.vexad === 'unreachable') setConnection('degraded', 'vexad unreachable — showing the last known state');
  else if (source && source.readyState === EventSource.OPEN) setConnection('live', 'live');
}

// ---- Loading and the stream ------------------------------------------------------------

async function reload() {
  if (reloading) return reloading;
  reloading = (async () => {
    for (;;) {
      try {
        const res = await fetch(api('/api/machine'), { cache: 'no-store' });
        if (!res.ok) throw new Error('HTTP ' + res.status);
        const m = await res.json();
        fruweb.reloads++;
        fruweb.names = m.names || { classes: {}, modules: {} };
        fruweb.regions = {};
        for (const r of m.regions) applyRegion(r);
        document.getElementById('events').replaceChildren();
        liveList.rebuild = null;
        for (const e of m.events) addEvent(e);
        setCursor(m.boot, m.seq);
        onStatus(m.status || {});
        return;
      } catch (err) {
        setConnection('down', 'fruweb unreachable, retrying…');
        await new Promise((ok) => setTimeout(ok, 2000));
      }
    }
  })();
  try {
    await reloading;
  } finally {
    reloading = null;
  }
  const waiting = held;
  held = [];
  for (const [type, data] of waiting) dispatch(type, data);
  if (fruweb.selected) refreshDetailsSoon();
}

function dispatch(type, data) {
  if (reloading) {
    held.push([type, data]);
    return;
  }
  if (type === 'fru') onFru(data);
  else if (type === 'state') onState(data);
  else if (type === 'status') onStatus(data);
  else if (type === 'resync') {
    fruweb.resyncs++;
    reload();
  }
}

function connect() {
  if (source) source.close();
  source = new EventSource(api('/api/events?after=' + encodeURIComponent(cursorText())));
  for (const type of ['fru', 'state', 'status', 'resync'])
    source.addEventListener(type, (ev) => dispatch(type, JSON.parse(ev.data)));
  source.onopen = () => {
    fruweb.connected = true;
    setConnection('live', 'live');
  };
  source.onerror = () => {
    fruweb.connected = false;
    setConnection('down', 'connection lost, reconnecting…');
    // The browser reconnects by itself (sending Last-Event-ID) unless the server refused
    // the stream; then start a new one after a pause.
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

// ---- Details ---------------------------------------------------------------------------

function refreshDetailsSoon() {
  clearTimeout(detailsTimer);
  detailsTimer = setTimeout(() => showDetails(fruweb.selected), 150);
}

function select(id) {
  fruweb.selected = id;
  for (const b of document.querySelectorAll('.unit.selected')) {
    b.classList.remove('selected');
    b.setAttribute('aria-pressed', 'false');
  }
  for (const b of document.querySelectorAll(`.unit[data-id="${CSS.escape(id)}"]`)) {
    b.classList.add('selected');
    b.setAttribute('aria-pressed', 'true');
  }
  showDetails(id);
}

function findUnit(id) {
  const r = fruweb.regions[id.split('/')[0]];
  const look = (u) => (u.id === id ? u : (u.slots || []).map(look).find(Boolean));
  return r ? look(r.unit) : null;
}

function propValue(p) {
  if (p.name === 'ContainerInfo') return hex(p.value, 8);
  if (p.type === 'string') return JSON.stringify(p.value);
  return p.value === undefined ? '' : String(p.value);
}

function kv(rows) {
  const t = el('table', { class: 'kv' });
  for (const [k, v] of rows) t.append(el('tr', {}, el('th', { text: k }), el('td', {}, v)));
  return t;
}

function decoded(info) {
  if (!info) return el('span', { text: 'none' });
  if (!info.valid) return el('span', { text: `${info.hex} (names no container)` });
  const parent = info.parent ? `${info.parent.kind} ${info.parent.unit} (number ${info.parent.number_hex})` : 'none';
  return kv([
    ['word', el('code', { text: info.hex })],
    ['type', `${info.type} · ${info.type_name}`],
    ['number', `${info.number_hex} (${info.number}) · ${info.kind} ${info.unit}, index ${info.index}`],
    ['parent', parent],
    ['slot', info.slot],
  ]);
}

async function showDetails(id) {
  const box = document.getElementById('details');
  if (!id) return;
  let d;
  try {
    const res = await fetch(api('/api/unit?id=' + encodeURIComponent(id)), { cache: 'no-store' });
    d = await res.json();
    if (!res.ok) throw new Error(d.error || 'HTTP ' + res.status);
  } catch (err) {
    box.replaceChildren(el('p', { class: 'hint', text: `${id}: ${err.message}` }));
    return;
  }
  if (fruweb.selected !== id) return;
  const u = findUnit(id) || { state: 'absent', title: '' };
  const head = el('header', { class: 'dhead' },
    el('span', { class: 'swatch', 'data-state': u.state, text: STATE_TEXT[u.state] }),
    el('div', {}, el('h2', { text: `${id}` }), el('p', { text: `${u.title || 'empty slot'} — ${STATE_WORDS[u.state]}` })));
  const parts = [head];
  parts.push(kv([
    ['node', el('code', { text: d.path || '(no node: the slot is empty)' })],
    ['location', el('code', { text: d.loc || '(no location node)' })],
    ['class', d.class || '–'],
  ]));
  if (d.props.length) {
    const t = el('table', { class: 'props' }, el('tr', {}, el('th', { text: 'property' }), el('th', { text: 'type' }), el('th', { text: 'value' })));
    for (const p of d.props) t.append(el('tr', {}, el('td', { text: p.name }), el('td', { text: p.type }), el('td', {}, el('code', { text: propValue(p) }))));
    parts.push(el('h3', { text: 'Properties' }), t);
  }
  parts.push(el('h3', { text: 'ContainerInfo' }), decoded(d.decoded));
  if (d.modules.length) {
    const present = d.modules.filter((m) => m.present).length;
    const det = el('details', { class: 'modules' }, el('summary', { text: `Modules: ${present} of ${d.modules.length} present` }));
    const grid = el('div', { class: 'modgrid' });
    for (const m of d.modules)
      grid.append(el('span', {
        class: 'mod', 'data-state': m.present ? 'on' : 'absent',
        title: m.present ? `${m.path} · ${m.decoded ? m.decoded.hex : ''}` : `${m.slot}: absent`,
        text: `${m.slot} ${m.present ? '✓' : '—'}`,
      }));
    det.append(grid);
    parts.push(det);
  }
  const evs = el('ol', { class: 'uevents' });
  const recent = { rebuild: null };
  for (const e of d.events) addTo(evs, e, recent);
  parts.push(el('h3', { text: `Recent events (${d.events.length})` }), d.events.length ? evs : el('p', { class: 'hint', text: 'none since fruweb last read the tree' }));
  parts.push(historyPart(d.history));
  box.replaceChildren(...parts);
}

// The unit's history from the history database (this unit and everything below it).
function historyPart(h) {
  const part = el('section', { class: 'history' });
  if (!h || !h.available) {
    part.append(el('h3', { text: 'History' }),
      el('p', { class: 'hint history-note', text: `No history: ${h ? h.note : 'this fruweb reads none'}` }));
    return part;
  }
  const list = el('ol', { class: 'hevents' });
  const state = { rebuild: null };
  for (const r of h.rows) addTo(list, r, state);
  part.append(el('h3', { text: `History (${h.rows.length}${h.older ? `, ${h.older} older not shown` : ''})` }),
    h.rows.length ? list : el('p', { class: 'hint history-note', text: 'nothing recorded for this unit' }));
  part.title = h.database;
  return part;
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    select('');
    document.getElementById('details').replaceChildren(el('p', { class: 'hint', text: 'Click a unit to see its node, properties, container information and recent events.' }));
  }
});

reload().then(connect);
