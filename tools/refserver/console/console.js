// The console's script: reads the server's /api/console/ JSON and draws the four pages.
// Every text that came from an agent is put in with textContent, never as markup.
'use strict';

const state = { page: 'agents', agents: [], events: null, refreshTimer: null, policyLoaded: false };

function $(id) { return document.getElementById(id); }

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const c of cells) {
    const td = document.createElement('td');
    if (c instanceof Node) td.appendChild(c); else td.textContent = c === undefined ? '' : String(c);
    tr.appendChild(td);
  }
  return tr;
}

function when(ms) {
  if (!ms) return '—';
  return new Date(ms).toLocaleString();
}

function duration(seconds) {
  if (seconds <= 0) return 'over';
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600);
  const m = Math.floor(seconds % 3600 / 60), s = seconds % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m ${s}s`;
}

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 401) { showLogin(); throw new Error('not logged in'); }
  const text = await res.text();
  const data = text ? JSON.parse(text) : {};
  if (!res.ok) throw new Error(data.error || res.statusText);
  return data;
}

function showLogin() {
  $('login-page').hidden = false;
  $('tabs').hidden = true;
  $('logout').hidden = true;
  $('live').hidden = true;
  for (const p of document.querySelectorAll('.page')) p.hidden = true;
  if (state.events) { state.events.close(); state.events = null; }
}

function showApp() {
  $('login-page').hidden = true;
  $('tabs').hidden = false;
  $('logout').hidden = false;
  openEvents();
  show(state.page);
}

function show(page) {
  state.page = page;
  for (const p of document.querySelectorAll('.page')) p.hidden = p.id !== page + '-page';
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.page === page);
  refresh();
}

async function refresh() {
  try {
    await loadAgents();
    if (state.page === 'attacks') await loadAttacks();
    if (state.page === 'blocked') await loadBlocked();
    if (state.page === 'policy') await loadPolicy();
  } catch (e) {
    if (e.message !== 'not logged in') console.error(e);
  }
}

// Refreshes at most once a second however many changes come.
function refreshSoon() {
  if (state.refreshTimer) return;
  state.refreshTimer = setTimeout(() => { state.refreshTimer = null; refresh(); }, 1000);
}

function fillAgentSelect(select, keepFirst) {
  const chosen = select.value;
  while (select.options.length > keepFirst) select.remove(keepFirst);
  for (const a of state.agents) {
    const o = el('option', `${a.computer} (${a.agentid})`);
    o.value = a.agentid;
    select.appendChild(o);
  }
  select.value = chosen;
}

async function loadAgents() {
  const data = await api('GET', '/api/console/agents');
  state.agents = data.agents;
  const body = $('agents-table').querySelector('tbody');
  body.replaceChildren();
  for (const a of data.agents) {
    const conn = a.connected ? el('span', 'connected', 'ok')
                             : el('span', a.since_ms ? 'not connected since ' + when(a.since_ms) : 'not connected', 'muted');
    const health = (a.error_words || []).length ? el('span', a.error_words.join(', '), 'bad')
                                                : el('span', a.heartbeat_ms ? 'ok' : '—', a.heartbeat_ms ? 'ok' : 'muted');
    const policy = a.policyid ? `${a.policyid} (${a.policymd5})` : 'none';
    const tr = row([a.agentid, a.computer, a.addresses.join(', '), a.userid, conn,
                    when(a.heartbeat_ms), policy, (a.feature_words || []).join(', '), health]);
    tr.dataset.agent = a.agentid;
    body.appendChild(tr);
  }
  $('agents-empty').hidden = data.agents.length > 0;
  fillAgentSelect($('attack-agent'), 1);
  fillAgentSelect($('block-agent'), 1);
  fillAgentSelect($('policy-target'), 1);
}

function attackDetails(a) {
  switch (a.event) {
    case 'EventBlocked':
      return `blocked ${a.permanent ? 'permanently' : 'for ' + a.period_minutes + ' min'} after ${a.count} failed logon(s)` +
             (a.user ? `, last as ${a.domain ? a.domain + '\\' : ''}${a.user}` : '') +
             (a.workstation ? ` from ${a.workstation}` : '');
    case 'EventRefused': return `${a.repeat} connection(s) refused while blocked`;
    case 'EventUnblocked': return 'block lifted';
    case 'EventLoginWhileBlocked': return `logged on while attacking${a.user ? ' as ' + a.user : ''}`;
    case 'EventNoAddress': return `failed logon without a client address${a.user ? ' for ' + a.user : ''}`;
    default: return '';
  }
}

function attackMatches(a) {
  const agent = $('attack-agent').value, ip = $('attack-ip').value.trim();
  return (!agent || a.agentid === agent) && (!ip || a.ip.includes(ip));
}

function attackRow(a) {
  const cls = a.event === 'EventBlocked' ? 'bad' : '';
  const tr = row([when(a.time_ms), el('span', a.event, cls), a.ip, `${a.computer} (${a.agentid})`, attackDetails(a)]);
  tr.dataset.seq = a.seq;
  tr.dataset.event = a.event;
  tr.dataset.ip = a.ip;
  return tr;
}

async function loadAttacks() {
  const q = new URLSearchParams({ limit: '200' });
  if ($('attack-agent').value) q.set('agentid', $('attack-agent').value);
  if ($('attack-ip').value.trim()) q.set('ip', $('attack-ip').value.trim());
  const data = await api('GET', '/api/console/attacks?' + q);
  const body = $('attacks-table').querySelector('tbody');
  body.replaceChildren();
  for (const a of data.attacks.slice().reverse()) body.appendChild(attackRow(a));
}

function addAttack(a) {
  if (!attackMatches(a)) return;
  const body = $('attacks-table').querySelector('tbody');
  if (body.querySelector(`tr[data-seq="${a.seq}"]`)) return;
  const tr = attackRow(a);
  tr.classList.add('fresh');
  body.insertBefore(tr, body.firstChild);
  while (body.rows.length > 500) body.deleteRow(body.rows.length - 1);
}

async function unblock(agentid, ip, everywhere) {
  try {
    const r = await api('POST', '/api/console/unblock', { agentid, ip, everywhere });
    note('blocked-message', `unblock of ${ip} sent to ${r.sent.length} agent(s)`);
  } catch (e) { note('blocked-message', e.message, true); }
  refreshSoon();
}

async function loadBlocked() {
  const data = await api('GET', '/api/console/blocked');
  const body = $('blocked-table').querySelector('tbody');
  body.replaceChildren();
  for (const b of data.rows) {
    const button = el('button', 'Unblock');
    button.type = 'button';
    button.className = 'unblock';
    button.addEventListener('click', () => unblock(b.agentid, b.address, false));
    const until = b.permanent ? 'permanent' : (b.until ? when(b.until * 1000) : '—');
    const remaining = b.permanent ? '—' : (b.remaining_s !== undefined ? duration(b.remaining_s) : '—');
    const tr = row([b.address, `${b.computer} (${b.agentid})`, b.origin, b.since ? when(b.since * 1000) : '—',
                    until, remaining, b.count || '', button]);
    tr.dataset.ip = b.address;
    tr.dataset.agent = b.agentid;
    body.appendChild(tr);
  }
  $('blocked-empty').hidden = data.rows.length > 0;
  $('fleet-state').textContent = data.fleet_blocking
    ? 'Fleet-wide blocking is on (switch it on the Policy page).'
    : 'Fleet-wide blocking is off (switch it on the Policy page).';
  const fleet = $('fleet-table').querySelector('tbody');
  fleet.replaceChildren();
  for (const f of data.fleet) {
    const button = el('button', 'Unblock everywhere');
    button.type = 'button';
    button.addEventListener('click', () => unblock('', f.address, true));
    const left = f.permanent ? 'permanent' : duration(f.remaining_minutes * 60);
    fleet.appendChild(row([f.address, f.source, when(f.since * 1000), left, button]));
  }
}

async function loadPolicy() {
  const data = await api('GET', '/api/console/policy');
  if (!state.policyLoaded) {
    const box = $('policy-fields');
    box.replaceChildren();
    for (const f of data.fields) {
      const label = el('label', f.label);
      label.htmlFor = 'policy-' + f.name;
      const input = document.createElement('input');
      input.id = 'policy-' + f.name;
      input.dataset.name = f.name;
      input.dataset.kind = f.kind;
      if (f.kind === 'bool') {
        input.type = 'checkbox';
        input.checked = f.default;
      } else if (f.kind === 'int') {
        input.type = 'number';
        input.min = f.min;
        input.max = f.max;
        input.value = f.default;
      } else {
        input.type = 'text';
        input.maxLength = f.max_length;
        input.placeholder = '10.0.0.0/8, 2001:db8::/32';
      }
      box.appendChild(label);
      box.appendChild(input);
    }
    state.policyLoaded = true;
  }
  $('fleet-switch').checked = data.fleet_blocking;
  const body = $('policy-table').querySelector('tbody');
  body.replaceChildren();
  for (const a of data.agents) {
    body.appendChild(row([a.agentid, a.computer, a.pushed || '—', a.running || '—',
                          a.pushed ? el('span', a.applied ? 'yes' : 'not yet', a.applied ? 'ok' : 'muted') : '—']));
  }
}

function note(id, text, bad) {
  const p = $(id);
  p.textContent = text;
  p.className = bad ? 'error' : 'message';
  p.hidden = false;
}

function openEvents() {
  if (state.events) return;
  const source = new EventSource('/api/console/events');
  source.addEventListener('open', () => { $('live').hidden = false; });
  source.addEventListener('error', () => { $('live').hidden = true; });
  source.addEventListener('attack', (e) => {
    addAttack(JSON.parse(e.data));
    refreshSoon();
  });
  source.addEventListener('change', refreshSoon);
  state.events = source;
}

function setup() {
  $('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const res = await fetch('/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ token: $('token').value.trim() }),
    });
    $('token').value = '';
    if (res.status === 204) {
      $('login-error').hidden = true;
      showApp();
    } else {
      $('login-error').textContent = 'That token is not right.';
      $('login-error').hidden = false;
    }
  });
  $('logout').addEventListener('click', async () => {
    await fetch('/logout', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
    showLogin();
  });
  for (const t of document.querySelectorAll('.tab')) t.addEventListener('click', () => show(t.dataset.page));
  $('attack-agent').addEventListener('change', loadAttacks);
  $('attack-ip').addEventListener('input', loadAttacks);
  $('block-permanent').addEventListener('change', () => { $('block-minutes').disabled = $('block-permanent').checked; });
  $('block-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const agentid = $('block-agent').value;
    const body = { ip: $('block-ip').value.trim() };
    if (agentid) body.agentid = agentid; else body.all = true;
    if ($('block-permanent').checked) body.permanent = true; else body.minutes = Number($('block-minutes').value);
    try {
      const r = await api('POST', '/api/console/block', body);
      note('blocked-message', `block of ${body.ip} sent to ${r.sent.length} agent(s)`);
    } catch (err) { note('blocked-message', err.message, true); }
    refreshSoon();
  });
  $('policy-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const settings = {};
    for (const input of $('policy-fields').querySelectorAll('input')) {
      const kind = input.dataset.kind;
      settings[input.dataset.name] = kind === 'bool' ? input.checked : kind === 'int' ? Number(input.value) : input.value.trim();
    }
    const agentid = $('policy-target').value;
    const body = { settings };
    if (agentid) body.agentid = agentid; else body.all = true;
    try {
      const r = await api('POST', '/api/console/policy', body);
      const failed = Object.keys(r.failed);
      note('policy-message', `policy ${r.id} pushed to ${r.sent.length} agent(s)` +
           (failed.length ? `; not sent to ${failed.join(', ')}` : ''), failed.length > 0);
    } catch (err) { note('policy-message', err.message, true); }
    refreshSoon();
  });
  $('fleet-switch').addEventListener('change', async () => {
    try {
      await api('POST', '/api/console/settings', { fleet_blocking: $('fleet-switch').checked });
    } catch (err) { note('policy-message', err.message, true); }
    refreshSoon();
  });
  // Remaining times count down between refreshes.
  setInterval(() => { if (state.page === 'blocked') refreshSoon(); }, 30000);
  fetch('/api/console/agents', { credentials: 'same-origin' })
    .then((res) => (res.status === 401 ? showLogin() : showApp()))
    .catch(showLogin);
}

document.addEventListener('DOMContentLoaded', setup);
