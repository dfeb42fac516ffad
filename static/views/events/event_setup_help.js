// Quelmo dashboard: how a switch is told to send its traps and syslog to Quelmo.
//
// Reads GET /api/receivers (the address switches should send to, and each receiver's port and
// state) and writes the Cisco configuration lines for one switch, with a copy button; a short
// form of the same for the Events area. Stored secrets never reach the browser, so a v2c
// community is left as a placeholder; for SNMPv3 the user name is filled in when the account
// may read the switch's SNMP settings (operators and up).

import { canOperate } from '../../access.js';
import { api, el, errorParagraph, notify } from '../../ui.js';

const DEFAULT_TRAP_PORT = 162;
const DEFAULT_SYSLOG_PORT = 514;
const ADDRESS_PLACEHOLDER = '<quelmo-address>';

/** The Cisco keyword of an SNMPv3 security level. */
const V3_LEVELS = { authPriv: 'priv', authNoPriv: 'auth', noAuthNoPriv: 'noauth' };

/**
 * The configuration lines for a switch: `receivers` as /api/receivers answers, `snmp` the
 * switch's credentials ({version: 2 or 3, user, level}; user and level may be unknown).
 */
export function setupLines(receivers, snmp) {
  const address = receivers.address || ADDRESS_PLACEHOLDER;
  const trapPort = Number(receivers.traps?.port) || DEFAULT_TRAP_PORT;
  const syslogPort = Number(receivers.syslog?.port) || DEFAULT_SYSLOG_PORT;
  const udpPort = trapPort === DEFAULT_TRAP_PORT ? '' : ` udp-port ${trapPort}`;
  const host =
    snmp.version === 3
      ? `snmp-server host ${address} version 3 ${V3_LEVELS[snmp.level] ?? 'priv'} ${snmp.user || '<user>'}${udpPort}`
      : `snmp-server host ${address} version 2c <community>${udpPort}`;
  return [
    host,
    'snmp-server enable traps snmp linkdown linkup coldstart warmstart',
    'snmp-server enable traps config',
    'snmp-server enable traps envmon',
    `logging host ${address}${syslogPort === DEFAULT_SYSLOG_PORT ? '' : ` transport udp port ${syslogPort}`}`,
    'logging trap informational',
  ];
}

/** Texts saying which receivers are not running (empty when both are). */
export function receiverProblems(receivers) {
  const problems = [];
  if (!receivers.traps?.running) problems.push('The trap receiver is not running: traps sent now are lost.');
  if (!receivers.syslog?.running) problems.push('The syslog receiver is not running: syslog messages sent now are lost.');
  if (!receivers.address) {
    problems.push(
      `Quelmo's server address is not set (it is the address the backups use); replace ${ADDRESS_PLACEHOLDER} with the address the switches reach Quelmo at.`,
    );
  }
  return problems;
}

async function copyText(text, source) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The clipboard API needs https or localhost; elsewhere the selection is copied.
    const range = document.createRange();
    range.selectNodeContents(source);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    if (!document.execCommand('copy')) throw new Error('Copying is not allowed here: the lines are selected, copy them by hand.');
  }
}

/** Appends the set-up help for switch `ip` (its record as /api/switch/<ip> answers). */
export async function renderSetupHelp(container, sw) {
  const card = el('div', { class: 'card', id: 'event-setup-help' }, el('h2', { text: 'Send traps and syslog to Quelmo' }));
  container.append(card);
  let receivers;
  const snmp = { version: Number(sw.snmp_version) === 3 ? 3 : 2, user: '', level: '' };
  try {
    [receivers] = await Promise.all([
      api('/api/receivers'),
      snmp.version === 3 && canOperate()
        ? api(`/api/switches/${encodeURIComponent(sw.ip)}/snmp`).then((s) => {
            snmp.user = s.snmpv3?.user ?? '';
            snmp.level = s.snmpv3?.level ?? '';
          })
        : null,
    ]);
  } catch (err) {
    card.append(errorParagraph(`The receivers' settings could not be read: ${err.message}`));
    return;
  }
  const text = setupLines(receivers, snmp).join('\n');
  const code = el('pre', { class: 'config-lines', id: 'event-setup-lines', text });
  const copy = el('button', { type: 'button', class: 'button', id: 'event-setup-copy', text: 'Copy' });
  copy.addEventListener('click', () =>
    copyText(text, code).then(
      () => notify('success', 'The configuration lines are copied.'),
      (err) => notify('error', err.message),
    ),
  );
  card.append(
    el('p', {
      class: 'muted',
      text: 'Enter these lines in the configuration mode of the switch (configure terminal). ',
    }),
    receiverProblems(receivers).map((problem) => el('p', { class: 'message message-error', text: problem })),
    code,
    snmp.version === 3
      ? el('p', { class: 'hint', text: 'The user is the SNMPv3 user Quelmo polls the switch with; its pass phrases are already configured on the switch.' })
      : el('p', { class: 'hint', text: 'Replace <community> with the switch\'s SNMP community: Quelmo accepts traps only with the community it polls the switch with, and never shows stored secrets.' }),
    el('div', { class: 'toolbar' }, copy),
  );
}

/** Appends the short receiver note of the Events area. */
export async function renderReceiverNote(container) {
  const note = el('div', { class: 'card', id: 'receiver-note' });
  container.append(note);
  let receivers;
  try {
    receivers = await api('/api/receivers');
  } catch (err) {
    note.append(errorParagraph(`The receivers' state could not be read: ${err.message}`));
    return;
  }
  const address = receivers.address || ADDRESS_PLACEHOLDER;
  const where = (name, r) => (r?.running ? `${name} to ${address} UDP port ${r.port}` : null);
  const running = [where('traps', receivers.traps), where('syslog', receivers.syslog)].filter(Boolean);
  note.append(
    running.length
      ? el('p', { text: `Switches send ${running.join(' and ')}. The Events tab of each switch shows the configuration lines.` })
      : null,
    receiverProblems(receivers).map((problem) => el('p', { class: 'message message-error', text: problem })),
  );
}
