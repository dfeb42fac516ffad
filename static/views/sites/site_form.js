// Quelmo dashboard: the dialog that creates or changes a site (part of the Sites area).
//
// A site names the SNMP credential profiles its discovery tries on every address, in order
// (GET /api/snmp_profiles/names gives the names; administrators manage the profiles themselves
// in the settings). Only names travel here: a profile's community or pass phrases never reach
// this page.

import { api, el, openDialog } from '../../ui.js';

/** "10.1.20.0/24, 10.1.21.0/24\n10.1.22.5" -> ["10.1.20.0/24", "10.1.21.0/24", "10.1.22.5"]. */
export function parseSubnets(text) {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** "v2c" or "v3" for a profile of /api/snmp_profiles/names. */
const versionText = (profile) => (profile.snmp_version === 3 ? 'v3' : 'v2c');

/**
 * The ordered list of the site's profiles: `chosen` (names) first, then those the user adds from
 * `available` ({ name, snmp_version } objects). Returns { node, values() }: values() is the list
 * of names to send.
 */
function profilePicker(chosen, available, unreadable) {
  const names = [...chosen];
  const known = new Map(available.map((profile) => [profile.name, profile]));
  const list = el('ol', { class: 'site-profile-list', id: 'site-profiles' });
  const select = el('select', { name: 'add-profile', attrs: { 'aria-label': 'Profile to add' } });
  const addButton = el('button', {
    type: 'button',
    class: 'button button-small',
    text: 'Add profile',
    on: {
      click: () => {
        if (select.value === '') return;
        names.push(select.value);
        update();
        select.focus();
      },
    },
  });
  const empty = el('p', { class: 'muted', text: 'No profile: a discovery of this site finds nothing.' });

  function move(index, by) {
    const [name] = names.splice(index, 1);
    names.splice(index + by, 0, name);
    update();
  }

  function row(name, index) {
    const profile = known.get(name);
    return el(
      'li',
      { class: 'site-profile-row', dataset: { name } },
      el('span', { class: 'site-profile-name', text: name }),
      ' ',
      profile
        ? el('span', { class: 'badge badge-muted', text: versionText(profile) })
        : unreadable
          ? null
          : el('span', { class: 'badge status-critical', text: 'no longer exists: remove it' }),
      el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Up',
        disabled: index === 0,
        attrs: { 'aria-label': `Try ${name} earlier` },
        on: { click: () => move(index, -1) },
      }),
      el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Down',
        disabled: index === names.length - 1,
        attrs: { 'aria-label': `Try ${name} later` },
        on: { click: () => move(index, 1) },
      }),
      el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Remove',
        attrs: { 'aria-label': `Remove ${name}` },
        on: {
          click: () => {
            names.splice(index, 1);
            update();
          },
        },
      }),
    );
  }

  function update() {
    list.replaceChildren(...names.map(row));
    empty.hidden = names.length !== 0;
    const left = available.filter((profile) => !names.includes(profile.name));
    select.replaceChildren(
      ...left.map((profile) => el('option', { value: profile.name, text: `${profile.name} (${versionText(profile)})` })),
    );
    select.disabled = left.length === 0;
    addButton.disabled = left.length === 0;
  }
  update();

  return {
    node: el(
      'fieldset',
      { class: 'fieldset' },
      el('legend', { text: 'SNMP profiles' }),
      list,
      empty,
      el('div', { class: 'site-profile-add' }, select, addButton),
      el('span', {
        class: 'hint',
        text: unreadable
          ? 'The SNMP profiles could not be read; the list keeps the ones the site has.'
          : available.length === 0
            ? 'There are no SNMP profiles yet: an administrator adds them in the settings.'
            : 'Tried in this order on every address; each switch found keeps the profile it answered.',
      }),
    ),
    values: () => [...names],
  };
}

/**
 * Opens the dialog that creates a site (no `site`) or changes `site`, and sends it to the
 * server. Resolves with the site the server answered, or null when cancelled.
 */
export async function siteDialog(site = null) {
  // Without the names the dialog still opens: the site's own list is kept as it is.
  const names = await api('/api/snmp_profiles/names').catch(() => null);
  const available = names ?? [];
  const name = el('input', {
    name: 'name',
    required: true,
    autocomplete: 'off',
    spellcheck: false,
    value: site?.name ?? '',
  });
  const subnets = el('textarea', {
    name: 'subnets',
    rows: 3,
    spellcheck: false,
    placeholder: '10.1.20.0/24',
    value: (site?.subnets ?? []).join('\n'),
  });
  const profiles = profilePicker(site?.profiles ?? [], available, names === null);

  return openDialog({
    title: site ? `Edit site "${site.name}"` : 'New site',
    submitLabel: site ? 'Save' : 'Create site',
    body: [
      el('label', {}, 'Name', name),
      el(
        'label',
        {},
        'Subnets',
        subnets,
        el('span', {
          class: 'hint',
          text: 'One per line or separated by commas, in CIDR notation; a bare address is one host.',
        }),
      ),
      profiles.node,
    ],
    onSubmit: () => {
      const body = {
        name: name.value,
        subnets: parseSubnets(subnets.value),
        profiles: profiles.values(),
      };
      return site
        ? api(`/api/clients/${encodeURIComponent(site.id)}`, { method: 'PUT', body })
        : api('/api/clients', { method: 'POST', body });
    },
  });
}
