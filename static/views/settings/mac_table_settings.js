// Quelmo dashboard: the MAC table collection settings (part of the Settings area).
//
// Reads them with GET /api/layer2/settings and saves them with POST /api/layer2/settings, which
// answers the stored settings (shown again) or the reason it refused them. The VLANs left out of
// every collection are a comma list; those left out on one switch only are one line per switch,
// "address: list". Both lists are checked here first, so a typing error is named before anything
// is sent.

import { api, el, showMessage } from '../../ui.js';

/** The number fields, with the bounds the server keeps to. */
const NUMBERS = [
  { name: 'collect_interval_minutes', label: 'Collect every (minutes)', min: 1, max: 1440 },
  { name: 'retention_days', label: 'Keep sightings for (days)', min: 1, max: 3650 },
  { name: 'max_database_mb', label: 'Largest database size (MB)', min: 16, max: 1_000_000 },
  {
    name: 'uplink_mac_threshold',
    label: 'Uplink above (MAC addresses on a port)',
    min: 2,
    max: 100_000,
    hint: 'A port with more MAC addresses than this is taken for an uplink, not an access port.',
  },
];

/** "10, 20 30" -> [10, 20, 30]; throws naming the first entry that is not a VLAN number. */
function parseVlans(text, where) {
  const entries = text.split(/[\s,]+/).filter((s) => s !== '');
  return entries.map((entry) => {
    const vlan = Number(entry);
    if (!/^\d+$/.test(entry) || vlan < 1 || vlan > 4094) {
      throw new Error(`${where}: "${entry}" is not a VLAN number (1 to 4094).`);
    }
    return vlan;
  });
}

/** "127.0.0.1: 10, 20" lines -> { "127.0.0.1": [10, 20] }; throws naming a malformed line. */
function parseSwitchVlans(text) {
  const bySwitch = {};
  for (const [index, line] of text.split('\n').entries()) {
    if (line.trim() === '') continue;
    const colon = line.indexOf(':');
    const ip = colon < 0 ? '' : line.slice(0, colon).trim();
    if (!ip) throw new Error(`Line ${index + 1} of the per-switch list: write "address: VLANs".`);
    bySwitch[ip] = [...(bySwitch[ip] ?? []), ...parseVlans(line.slice(colon + 1), ip)];
  }
  return bySwitch;
}

/** Appends the MAC tables card to `container`; resolves once the settings are shown. */
export async function renderMacTableSettings(container) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' }, id: 'layer2-settings-message' });
  const leftOut = el('input', { type: 'text', name: 'left_out_vlans', autocomplete: 'off', spellcheck: false });
  const bySwitch = el('textarea', { name: 'left_out_vlans_by_switch', rows: 3, spellcheck: false });
  const numbers = new Map(
    NUMBERS.map((field) => [
      field,
      el('input', {
        type: 'number',
        name: field.name,
        required: true,
        attrs: { min: String(field.min), max: String(field.max), step: '1' },
      }),
    ]),
  );
  const saveButton = el('button', { type: 'submit', class: 'button button-primary', text: 'Save' });
  const form = el(
    'form',
    { class: 'form-stack settings-form', id: 'layer2-settings-form', hidden: true },
    el(
      'label',
      {},
      'VLANs left out on every switch',
      leftOut,
      el('span', { class: 'hint', text: 'VLAN numbers separated by commas, e.g. 999, 1002.' }),
    ),
    el(
      'label',
      {},
      'VLANs left out on one switch',
      bySwitch,
      el('span', {
        class: 'hint',
        text: 'One line per switch: its address, a colon, then VLAN numbers (127.0.0.5: 20, 30).',
      }),
    ),
    NUMBERS.map((field) =>
      el(
        'label',
        {},
        field.label,
        numbers.get(field),
        field.hint ? el('span', { class: 'hint', text: field.hint }) : null,
      ),
    ),
    el('div', { class: 'toolbar' }, saveButton),
  );
  container.append(
    el(
      'div',
      { class: 'card', id: 'layer2-settings-card' },
      el('h2', { text: 'MAC tables' }),
      el('p', {
        class: 'muted',
        text:
          'Every switch\'s MAC and ARP tables are collected on this schedule and kept as the ' +
          'history Find host and the Hosts tab of a switch show.',
      }),
      status,
      form,
    ),
  );

  function fill(settings) {
    leftOut.value = (settings.left_out_vlans ?? []).join(', ');
    bySwitch.value = Object.entries(settings.left_out_vlans_by_switch ?? {})
      .map(([ip, vlans]) => `${ip}: ${vlans.join(', ')}`)
      .join('\n');
    for (const [field, input] of numbers) input.value = String(settings[field.name] ?? '');
    form.hidden = false;
  }

  function collect() {
    const body = {
      left_out_vlans: parseVlans(leftOut.value, 'VLANs left out on every switch'),
      left_out_vlans_by_switch: parseSwitchVlans(bySwitch.value),
    };
    for (const [field, input] of numbers) body[field.name] = Number(input.value);
    return body;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    saveButton.disabled = true;
    try {
      fill(await api('/api/layer2/settings', { method: 'POST', body: collect() }));
      showMessage(status, 'success', 'MAC table settings saved.');
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      saveButton.disabled = false;
    }
  });

  try {
    fill(await api('/api/layer2/settings'));
  } catch (err) {
    showMessage(status, 'error', `MAC table settings could not be read: ${err.message}`);
  }
}
