// Quelmo dashboard: the dialog that creates or changes a site (part of the Sites area).
//
// A site's communities never come back from the server: each stored one arrives as the mask
// "********", and the server keeps a stored community when the mask is sent back at the same
// position of the list (the mask in place 2 keeps the stored community in place 2). The dialog
// therefore shows each stored community as an empty password field that sends the mask while
// left empty and the new value once typed into. Removing a community moves the ones after it up
// a place, where a mask would stand for another stored value: those must be typed again, and
// the dialog asks for them.

import { api, el, openDialog } from '../../ui.js';

export const COMMUNITY_MASK = '********';

/** "10.1.20.0/24, 10.1.21.0/24\n10.1.22.5" -> ["10.1.20.0/24", "10.1.21.0/24", "10.1.22.5"]. */
export function parseSubnets(text) {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/**
 * The community fields of the dialog: one per stored community (`storedCount` of them), then
 * those the user adds. Returns { node, values() }: values() is the list to send.
 */
function communityEditor(storedCount) {
  /** Each row: { node, input, storedIndex (its place in the stored list, null for a new one) }. */
  const rows = [];
  const list = el('div', { class: 'community-list', id: 'site-communities' });
  const retypeNote = el('p', {
    class: 'hint',
    hidden: true,
    text:
      'Communities after a removed one have moved up a place and must be typed again: the ' +
      'server keeps a stored community only at its own place in the list.',
  });

  /** A stored community left empty keeps its value only while it is still at its own place. */
  const mustRetype = (row, place) => row.storedIndex !== null && row.storedIndex !== place;

  function update() {
    rows.forEach((row, place) => {
      const retype = mustRetype(row, place);
      row.input.required = retype;
      row.input.placeholder =
        row.storedIndex === null
          ? 'new community'
          : retype
            ? 'type this community again'
            : `${COMMUNITY_MASK} (stored, unchanged)`;
      row.input.setAttribute('aria-label', `Community ${place + 1}`);
    });
    retypeNote.hidden = !rows.some(mustRetype);
  }

  function addRow(storedIndex) {
    const input = el('input', {
      type: 'password',
      name: 'community',
      autocomplete: 'new-password',
      spellcheck: false,
    });
    const row = { input, storedIndex, node: null };
    row.node = el(
      'div',
      { class: 'community-row' },
      input,
      el('button', {
        type: 'button',
        class: 'button button-small',
        text: 'Remove',
        on: {
          click: () => {
            rows.splice(rows.indexOf(row), 1);
            row.node.remove();
            update();
          },
        },
      }),
    );
    rows.push(row);
    list.append(row.node);
    update();
    return row;
  }

  for (let i = 0; i < storedCount; i += 1) addRow(i);
  if (storedCount === 0) addRow(null);

  const add = el('button', {
    type: 'button',
    class: 'button button-small',
    text: 'Add community',
    on: { click: () => addRow(null).input.focus() },
  });

  return {
    node: el(
      'fieldset',
      { class: 'fieldset' },
      el('legend', { text: 'SNMP v2c communities' }),
      list,
      retypeNote,
      el('div', {}, add),
      el('span', {
        class: 'hint',
        text:
          'Tried in this order on every address. A stored community shows as an empty field and ' +
          'is kept while it stays empty; typing into it replaces it.',
      }),
    ),
    // New fields left empty are left out; they all come after the stored ones, so leaving
    // them out moves no stored community.
    values: () =>
      rows.flatMap((row) => {
        if (row.input.value !== '') return [row.input.value];
        return row.storedIndex === null ? [] : [COMMUNITY_MASK];
      }),
  };
}

/**
 * Opens the dialog that creates a site (no `site`) or changes `site`, and sends it to the
 * server. Resolves with the site the server answered, or null when cancelled.
 */
export function siteDialog(site = null) {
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
  const communities = communityEditor(site?.communities?.length ?? 0);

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
      communities.node,
    ],
    onSubmit: () => {
      const body = {
        name: name.value,
        subnets: parseSubnets(subnets.value),
        communities: communities.values(),
      };
      return site
        ? api(`/api/clients/${encodeURIComponent(site.id)}`, { method: 'PUT', body })
        : api('/api/clients', { method: 'POST', body });
    },
  });
}
