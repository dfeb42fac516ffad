// Quelmo dashboard: the link to a central Enterprise Dashboard (part of the Settings area).
//
// Reads the settings with GET /api/enterprise/config and saves them with POST
// /api/enterprise/config. The API key never comes back from the server: a stored one arrives as
// the mask "********", and sending the mask back keeps it, unless the URL changed (the server
// then clears the key, so that it never goes to another server). "Test connection"
// (POST /api/enterprise/test) and "Push now" (POST /api/enterprise/push) use the saved settings;
// the outcome of the last push is shown read-only.

import { api, el, formatTime, showMessage } from '../../ui.js';

export const KEY_MASK = '********';

/** The look of a push status: "ok", "not_configured", "error_401", "error: <reason>". */
function pushStatusBadge(text) {
  const kind = text === 'ok' ? 'status-ok' : text === 'not_configured' || !text ? 'badge-muted' : 'status-critical';
  return el('span', { class: `badge ${kind}`, text: text || 'not_configured' });
}

/** A push status in words, for the line beside its badge. */
function pushStatusText(text) {
  if (!text || text === 'not_configured') return 'No push has been made yet.';
  if (text === 'ok') return 'The Enterprise Dashboard accepted the last push.';
  const http = /^error_(\d+)$/.exec(text);
  if (http) return `The Enterprise Dashboard answered the last push with HTTP status ${http[1]}.`;
  return 'The last push got no answer.';
}

/** Appends the Enterprise card to `container`; resolves once the settings are shown. */
export async function renderEnterpriseSettings(container) {
  const status = el('p', { class: 'message', hidden: true, attrs: { role: 'status' }, id: 'enterprise-message' });
  const url = el('input', {
    type: 'text',
    name: 'enterprise_url',
    autocomplete: 'off',
    spellcheck: false,
    placeholder: 'https://dashboard.example.com',
  });
  const key = el('input', {
    type: 'password',
    name: 'enterprise_api_key',
    autocomplete: 'new-password',
    // Typing into the field replaces the mask rather than adding to it.
    on: { focus: (event) => event.currentTarget.select() },
  });
  const interval = el('input', {
    type: 'number',
    name: 'enterprise_push_interval',
    required: true,
    class: 'input-narrow',
    attrs: { min: '1', step: '1' },
  });
  const enabled = el('input', { type: 'checkbox', name: 'enterprise_enabled' });
  const lastPush = el('dd', { id: 'enterprise-last-push' });
  const pushStatus = el('dd', { id: 'enterprise-push-status' });

  const saveButton = el('button', { type: 'submit', class: 'button button-primary', text: 'Save' });
  const testButton = el('button', { type: 'button', class: 'button', id: 'enterprise-test', text: 'Test connection' });
  const pushButton = el('button', { type: 'button', class: 'button', id: 'enterprise-push', text: 'Push now' });

  const form = el(
    'form',
    { class: 'form-stack settings-form', id: 'enterprise-form', hidden: true },
    el(
      'fieldset',
      { class: 'fieldset' },
      el('legend', { text: 'Central dashboard' }),
      el(
        'label',
        {},
        'URL',
        url,
        el('span', {
          class: 'hint',
          text:
            'The address of the Enterprise Dashboard this node reports to (http:// or https://). ' +
            'A dashboard whose certificate comes from a private certificate authority needs that ' +
            'authority\'s certificate in the Quelmo data folder as "enterprise_ca.pem".',
        }),
      ),
      el(
        'label',
        {},
        'API key',
        key,
        el('span', {
          class: 'hint',
          text:
            `${KEY_MASK} stands for the stored key and keeps it. Changing the URL without ` +
            'entering the key again clears the stored key, so enter it again for a new URL.',
        }),
      ),
      el(
        'label',
        {},
        'Push interval (seconds)',
        interval,
        el('span', {
          class: 'hint',
          text:
            'Kept with the settings for the central dashboard. This node pushes its summary when ' +
            '"Push now" is pressed; it does not push on a timer.',
        }),
      ),
      el(
        'label',
        { class: 'label-check' },
        enabled,
        el('span', { text: 'Enabled' }),
        el('span', {
          class: 'hint',
          text: 'Kept with the settings; "Test connection" and "Push now" work either way.',
        }),
      ),
    ),
    el(
      'dl',
      { class: 'facts', id: 'enterprise-last' },
      el('dt', { text: 'Last push' }),
      lastPush,
      el('dt', { text: 'Status' }),
      pushStatus,
    ),
    el('div', { class: 'toolbar' }, saveButton, testButton, pushButton),
  );
  container.append(
    el('div', { class: 'card', id: 'enterprise-card' }, el('h2', { text: 'Enterprise' }), status, form),
  );

  /** Whether the form holds changes that are not saved yet. */
  let dirty = false;
  form.addEventListener('input', () => (dirty = true));

  function fill(settings) {
    url.value = settings.enterprise_url ?? '';
    key.value = settings.enterprise_api_key ?? '';
    interval.value = String(settings.enterprise_push_interval ?? '');
    enabled.checked = settings.enterprise_enabled === true;
    lastPush.textContent = formatTime(settings.enterprise_last_push, 'never');
    lastPush.title = settings.enterprise_last_push ?? '';
    const push = settings.enterprise_push_status;
    pushStatus.replaceChildren(pushStatusBadge(push), ' ', el('span', { class: 'muted', text: pushStatusText(push) }));
    dirty = false;
    form.hidden = false;
  }

  async function load() {
    fill(await api('/api/enterprise/config'));
  }

  /** Runs `action` with `button` disabled; unsaved changes stop it with a message. */
  async function withSaved(button, busyText, action) {
    if (dirty) {
      showMessage(status, 'error', 'Save the settings first: the saved settings are the ones used.');
      return;
    }
    button.disabled = true;
    showMessage(status, 'info', busyText);
    try {
      await action();
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      button.disabled = false;
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    saveButton.disabled = true;
    try {
      const answer = await api('/api/enterprise/config', {
        method: 'POST',
        body: {
          enterprise_url: url.value,
          enterprise_api_key: key.value,
          enterprise_push_interval: Number(interval.value),
          enterprise_enabled: enabled.checked,
        },
      });
      await load();
      showMessage(status, 'success', answer?.message || 'Enterprise settings saved');
    } catch (err) {
      showMessage(status, 'error', err.message);
    } finally {
      saveButton.disabled = false;
    }
  });

  testButton.addEventListener('click', () =>
    withSaved(testButton, 'Connecting to the Enterprise Dashboard…', async () => {
      const answer = await api('/api/enterprise/test', { method: 'POST' });
      if (answer?.ok) showMessage(status, 'success', answer.message || 'Connected to Enterprise Dashboard');
      else showMessage(status, 'error', answer?.error || 'The connection test failed.');
    }),
  );

  pushButton.addEventListener('click', () =>
    withSaved(pushButton, 'Pushing the summary…', async () => {
      const answer = await api('/api/enterprise/push', { method: 'POST' });
      // The last push time and status as the server now has them.
      await load().catch(() => {});
      if (answer?.ok) {
        showMessage(status, 'success', `Pushed to the Enterprise Dashboard at ${formatTime(answer.last_push)}.`);
      } else if (answer?.status) {
        showMessage(status, 'error', `Push failed (${answer.status}): ${pushStatusText(answer.status)}`);
      } else {
        showMessage(status, 'error', `Push failed: ${answer?.error || 'no reason given'}`);
      }
    }),
  );

  try {
    await load();
  } catch (err) {
    showMessage(status, 'error', `Enterprise settings could not be read: ${err.message}`);
  }
}
