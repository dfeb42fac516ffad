// Quelmo dashboard: the SNMP credential profiles of the Settings area (administrators only).
//
// A profile is a named set of SNMP credentials (a v2c community or an SNMPv3 user) that any
// number of switches use by name; a change to a profile reaches all of them at their next poll.
// Lists them with GET /api/snmp_profiles (secrets masked), adds or changes one with
// POST /api/snmp_profiles (the masks keep the stored secrets) and removes one with
// DELETE /api/snmp_profiles/<name>, which the server refuses while switches use it.

import { api, confirmAction, el, openDialog, plural, showMessage } from '../../ui.js';
import { describeCredentials, snmpFields, snmpVersionLabel } from '../switch/snmp_fields.js';

const COLUMNS = ['Name', 'Version', 'Credentials', 'Used by', ''];

/** Opens the dialog that adds a profile (no `profile`) or changes `profile`. */
function profileDialog(profile = null) {
  const name = el('input', {
    name: 'name',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
    maxLength: 64,
    value: profile?.name ?? '',
    // The name is what switches refer to: a profile keeps it.
    readOnly: profile !== null,
  });
  const fields = snmpFields({ stored: profile });
  return openDialog({
    title: profile ? `Edit SNMP profile "${profile.name}"` : 'New SNMP profile',
    submitLabel: profile ? 'Save' : 'Add profile',
    body: [
      el('label', {}, 'Name', name),
      profile
        ? el('p', {
            class: 'hint',
            text:
              'A stored community or pass phrase shows as an empty field and is kept while it ' +
              'stays empty. The switches using this profile take the change at their next poll.',
          })
        : null,
      fields.node,
    ],
    onSubmit: () =>
      api('/api/snmp_profiles', {
        method: 'POST',
        body: { name: name.value.trim(), ...fields.members() },
      }),
  });
}

/** Appends the SNMP profiles card to `container`; resolves once the list is shown. */
export async function renderSnmpProfiles(container) {
  const status = el('p', {
    class: 'message',
    hidden: true,
    attrs: { role: 'status' },
    id: 'snmp-profiles-message',
  });
  const rows = el('tbody');
  const table = el(
    'table',
    { class: 'table', id: 'snmp-profiles-table' },
    el('thead', {}, el('tr', {}, COLUMNS.map((h) => el('th', { text: h })))),
    rows,
  );
  const empty = el('p', {
    class: 'muted',
    hidden: true,
    text: 'No profiles yet. A profile holds credentials that many switches share.',
  });
  const addButton = el('button', {
    type: 'button',
    class: 'button',
    id: 'snmp-profile-add',
    text: 'New profile',
  });

  container.append(
    el(
      'div',
      { class: 'card', id: 'snmp-profiles-card' },
      el('div', { class: 'card-header' }, el('h2', { text: 'SNMP profiles' }), addButton),
      status,
      el('div', { class: 'table-wrap' }, table),
      empty,
    ),
  );

  async function reload() {
    const profiles = await api('/api/snmp_profiles');
    rows.replaceChildren(...profiles.map(profileRow));
    table.hidden = profiles.length === 0;
    empty.hidden = profiles.length !== 0;
  }

  function profileRow(profile) {
    return el(
      'tr',
      { dataset: { name: profile.name } },
      el('td', { class: 'cell-name', text: profile.name }),
      el('td', { text: snmpVersionLabel(profile.snmp_version) }),
      el('td', { class: 'cell-credentials', text: describeCredentials(profile) }),
      el('td', { class: 'cell-used', text: plural(profile.used_by, 'switch', 'switches') }),
      el(
        'td',
        { class: 'cell-actions' },
        el('button', {
          type: 'button',
          class: 'button button-small',
          text: 'Edit',
          on: { click: () => onEdit(profile) },
        }),
        el('button', {
          type: 'button',
          class: 'button button-small button-danger',
          text: 'Delete',
          on: { click: () => onDelete(profile) },
        }),
      ),
    );
  }

  async function afterChange(text) {
    showMessage(status, 'success', text);
    await reload().catch((err) => showMessage(status, 'error', err.message));
  }

  addButton.addEventListener('click', async () => {
    const added = await profileDialog();
    if (added) await afterChange(`SNMP profile "${added.name}" saved.`);
  });

  async function onEdit(profile) {
    const saved = await profileDialog(profile);
    if (saved) await afterChange(`SNMP profile "${saved.name}" saved.`);
  }

  async function onDelete(profile) {
    const deleted = await confirmAction({
      title: 'Delete SNMP profile',
      text: `Delete the SNMP profile "${profile.name}"?`,
      submitLabel: 'Delete',
      action: () =>
        api(`/api/snmp_profiles/${encodeURIComponent(profile.name)}`, { method: 'DELETE' }),
    });
    if (deleted) await afterChange(`SNMP profile "${profile.name}" deleted.`);
  }

  try {
    await reload();
  } catch (err) {
    showMessage(status, 'error', `SNMP profiles could not be read: ${err.message}`);
  }
}
