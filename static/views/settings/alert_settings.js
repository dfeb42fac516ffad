// Quelmo dashboard: the alert settings form (part of the Settings area).
//
// Reads the settings with GET /api/alert_config and saves them with POST /api/alert_config,
// section by section with the member names the server stores. The SMTP password never comes
// back from the server: a stored one arrives as the mask "********", and sending the mask back
// keeps it. "Send test e-mail" (POST /api/alert_test) uses the saved settings.

import { api, el, showMessage } from '../../ui.js';
import { SEVERITY_NAMES } from '../events/event_timeline.js';

export const PASSWORD_MASK = '********';

/**
 * The fields of the form. `section` is the settings section (null: top level), `name` the
 * member; `kind` is "text", "password", "number", "checkbox", "list" (a list of texts) or
 * "severity" (a syslog severity, 0 to 7). `default` is shown when the settings hold no value.
 */
const FIELDS = [
  {
    group: 'Alerting',
    fields: [
      {
        section: null,
        name: 'enabled',
        kind: 'checkbox',
        label: 'Alerting enabled',
        hint: 'While off, poll results raise no alert and no recovery e-mail.',
      },
    ],
  },
  {
    group: 'Mail server (SMTP)',
    fields: [
      { section: 'smtp', name: 'host', kind: 'text', label: 'Server' },
      { section: 'smtp', name: 'port', kind: 'number', label: 'Port', min: 1, max: 65535, step: 1 },
      {
        section: 'smtp',
        name: 'use_tls',
        kind: 'checkbox',
        label: 'Implicit TLS (SMTPS, usually port 465)',
      },
      {
        section: 'smtp',
        name: 'use_starttls',
        kind: 'checkbox',
        label: 'STARTTLS (usually port 587; not used with implicit TLS)',
      },
      { section: 'smtp', name: 'username', kind: 'text', label: 'User name' },
      {
        section: 'smtp',
        name: 'password',
        kind: 'password',
        label: 'Password',
        hint:
          `${PASSWORD_MASK} stands for the stored password and keeps it, unless the host or ` +
          'port changes: the password is then cleared, so enter it again for the new server. ' +
          'Log-in happens only when both user name and password are set.',
      },
    ],
  },
  {
    group: 'Messages',
    fields: [
      { section: 'email', name: 'from', kind: 'text', label: 'Sender address' },
      {
        section: 'email',
        name: 'to',
        kind: 'list',
        label: 'Recipients',
        hint: 'One address per line, or separated by commas.',
      },
      { section: 'email', name: 'subject_prefix', kind: 'text', label: 'Subject prefix' },
    ],
  },
  {
    group: 'Thresholds',
    fields: [
      {
        section: 'thresholds',
        name: 'cpu_pct',
        kind: 'number',
        label: 'High CPU above (%, 5-minute load)',
        min: 0,
        max: 100,
        step: 'any',
      },
      {
        section: 'thresholds',
        name: 'mem_pct',
        kind: 'number',
        label: 'Memory (%)',
        min: 0,
        max: 100,
        step: 'any',
        hint: 'Kept with the settings; no alert is raised on memory use.',
      },
      {
        section: 'thresholds',
        name: 'syslog_alert_severity',
        kind: 'severity',
        label: 'Syslog alert at',
        default: 3,
        hint: 'Syslog messages the switches send of this severity or worse raise an alert (with "Syslog errors" on).',
      },
      {
        section: 'thresholds',
        name: 'flap_count',
        kind: 'number',
        label: 'Flapping above (link changes)',
        min: 2,
        max: 1000,
        step: 1,
        default: 5,
      },
      {
        section: 'thresholds',
        name: 'flap_window_s',
        kind: 'number',
        label: 'Flapping within (seconds)',
        min: 10,
        max: 86400,
        step: 1,
        default: 300,
        hint: 'An interface whose link goes down or up this many times within this time is flapping.',
      },
    ],
  },
  {
    group: 'Alert on',
    fields: [
      {
        section: 'triggers',
        name: 'switch_down',
        kind: 'checkbox',
        label: 'Switch unreachable',
        hint: 'A switch that stops answering its polls.',
      },
      { section: 'triggers', name: 'interface_down', kind: 'checkbox', label: 'Interface down' },
      { section: 'triggers', name: 'syslog_error', kind: 'checkbox', label: 'Syslog errors' },
      { section: 'triggers', name: 'high_cpu', kind: 'checkbox', label: 'High CPU' },
      {
        section: 'triggers',
        name: 'flapping',
        kind: 'checkbox',
        label: 'Interface flapping',
        default: true,
        hint: 'From the link traps the switches send.',
      },
      {
        section: 'triggers',
        name: 'environmental_alarm',
        kind: 'checkbox',
        label: 'Environmental alarms',
      },
    ],
  },
];

const ALL_FIELDS = FIELDS.flatMap((group) => group.fields);

const fieldName = (field) => (field.section ? `${field.section}.${field.name}` : field.name);

function storedValue(settings, field) {
  return field.section ? settings?.[field.section]?.[field.name] : settings?.[field.name];
}

/** "a@x, b@y\nc@z" -> ["a@x", "b@y", "c@z"]. */
function parseList(text) {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

function makeInput(field) {
  const name = fieldName(field);
  switch (field.kind) {
    case 'checkbox':
      return el('input', { type: 'checkbox', name });
    case 'list':
      return el('textarea', { name, rows: 3, spellcheck: false });
    case 'severity':
      return el(
        'select',
        { name },
        SEVERITY_NAMES.map((label, n) => el('option', { value: String(n), text: `${label} (${n})` })),
      );
    case 'number':
      return el('input', {
        type: 'number',
        name,
        required: true,
        attrs: { min: String(field.min), max: String(field.max), step: String(field.step) },
      });
    case 'password':
      // Typing into the field replaces the mask rather than adding to it.
      return el('input', {
        type: 'password',
        name,
        autocomplete: 'new-password',
        on: { focus: (event) => event.currentTarget.select() },
      });
    default:
      return el('input', { type: 'text', name, autocomplete: 'off', spellcheck: false });
  }
}

/** Appends the alert settings card to `container`; resolves once the settings are shown. */
export async function renderAlertSettings(container) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' } });
  const inputs = new Map();
  const fieldsets = FIELDS.map((group) =>
    el(
      'fieldset',
      { class: 'fieldset' },
      el('legend', { text: group.group }),
      group.fields.map((field) => {
        const input = makeInput(field);
        inputs.set(field, input);
        const hint = field.hint ? el('span', { class: 'hint', text: field.hint }) : null;
        return field.kind === 'checkbox'
          ? el('label', { class: 'label-check' }, input, el('span', { text: field.label }), hint)
          : el('label', {}, field.label, input, hint);
      }),
    ),
  );
  const saveButton = el('button', {
    type: 'submit',
    class: 'button button-primary',
    text: 'Save',
  });
  // The test's outcome goes beside its button, where the eye is.
  const testStatus = el('p', {
    class: 'message',
    id: 'test-email-status',
    hidden: true,
    attrs: { role: 'status' },
  });
  const testButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'send-test-email',
    text: 'Send test e-mail',
  });
  const form = el(
    'form',
    { class: 'form-stack settings-form', id: 'alert-settings-form', hidden: true },
    fieldsets,
    el('div', { class: 'toolbar' }, saveButton, testButton),
    testStatus,
  );
  container.append(el('div', { class: 'card' }, el('h2', { text: 'E-mail alerts' }), status, form));

  /** Whether the form holds changes that are not saved yet. */
  let dirty = false;
  form.addEventListener('input', () => (dirty = true));

  function fill(settings) {
    for (const field of ALL_FIELDS) {
      const input = inputs.get(field);
      const value = storedValue(settings, field) ?? field.default;
      if (field.kind === 'checkbox') input.checked = value === true;
      else if (field.kind === 'list') input.value = Array.isArray(value) ? value.join('\n') : '';
      else input.value = value === undefined || value === null ? '' : String(value);
    }
    dirty = false;
    form.hidden = false;
  }

  function collect() {
    const body = {};
    for (const field of ALL_FIELDS) {
      const input = inputs.get(field);
      let value;
      if (field.kind === 'checkbox') value = input.checked;
      else if (field.kind === 'list') value = parseList(input.value);
      else if (field.kind === 'number' || field.kind === 'severity') value = Number(input.value);
      else value = input.value;
      if (field.section) (body[field.section] ??= {})[field.name] = value;
      else body[field.name] = value;
    }
    return body;
  }

  async function load() {
    fill(await api('/api/alert_config'));
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    saveButton.disabled = true;
    try {
      await api('/api/alert_config', { method: 'POST', body: collect() });
      await load();
      showMessage(status, 'success', 'Alert settings saved.');
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      saveButton.disabled = false;
    }
  });

  testButton.addEventListener('click', async () => {
    if (dirty) {
      showMessage(
        status,
        'error',
        'Save the settings first: the test e-mail is sent with the saved settings.',
      );
      return;
    }
    testButton.disabled = true;
    showMessage(testStatus, 'info', 'Sending the test e-mail…');
    try {
      const answer = await api('/api/alert_test', { method: 'POST' });
      if (answer?.status === 'sent') {
        showMessage(testStatus, 'success', 'The test e-mail was sent.');
      } else {
        // The mail server's own answer.
        showMessage(
          testStatus,
          'error',
          `The test e-mail could not be sent: ${answer?.error || 'no reason given'}`,
        );
      }
    } catch (err) {
      showMessage(testStatus, 'error', err.message);
    } finally {
      testButton.disabled = false;
    }
  });

  try {
    await load();
  } catch (err) {
    showMessage(status, 'error', `Alert settings could not be read: ${err.message}`);
  }
}
