// Quelmo dashboard: the SNMP credential fields shared by the "Add a switch" form, a switch's
// "Edit SNMP settings" dialog and the SNMP profile dialog of the Settings area.
//
// Credentials are a v2c community, the name of a profile, or an SNMPv3 user with its security
// level, protocols, pass phrases and context. Secrets never come back from the server: a stored
// one arrives as the mask "********", and sending the mask back keeps it. A stored secret is
// therefore shown as an empty password field that sends the mask while left empty. The server
// keeps a v3 user's pass phrases only for that same user: once the user name differs from the
// stored one, the pass phrases must be typed again, and the fields ask for them.

import { el } from '../../ui.js';

export const SECRET_MASK = '********';

/** The choices of the "SNMP credentials" selector: value, label. */
const MODES = [
  ['community', 'v2c community'],
  ['profile', 'Profile'],
  ['snmpv3', 'SNMPv3'],
];
const LEVELS = ['noAuthNoPriv', 'authNoPriv', 'authPriv'];
const AUTH_PROTOCOLS = ['MD5', 'SHA', 'SHA-224', 'SHA-256', 'SHA-384', 'SHA-512'];
const PRIV_PROTOCOLS = ['DES', 'AES-128', 'AES-192', 'AES-256', 'AES-192-C', 'AES-256-C'];
const MIN_PASS_PHRASE = 8;

/** "SNMPv3" or "SNMP v2c" for a version number (2 or 3) as records carry it. */
export function snmpVersionLabel(version) {
  return Number(version) === 3 ? 'SNMPv3' : 'SNMP v2c';
}

/**
 * A one-line description of masked credentials as the server answers them ({community},
 * {snmpv3} or {profile}), for lists: "SNMPv3 user netops, authPriv (SHA-256/AES-128)" or
 * "Community ********".
 */
export function describeCredentials(credentials) {
  if (credentials?.profile) return `Profile ${credentials.profile}`;
  const v3 = credentials?.snmpv3;
  if (!v3) return `Community ${credentials?.community || '(none)'}`;
  const protocols =
    v3.level === 'authPriv'
      ? ` (${v3.auth_protocol}/${v3.priv_protocol})`
      : v3.level === 'authNoPriv'
        ? ` (${v3.auth_protocol})`
        : '';
  return `SNMPv3 user ${v3.user}, ${v3.level}${protocols}`;
}

/** The options of a select; `initial` is chosen at first and again when its form is reset. */
function options(values, initial, labels = values) {
  return values.map((value, i) =>
    el('option', { value, text: labels[i], defaultSelected: value === initial }),
  );
}

/**
 * Builds the credential fields. `stored` is what the server answered for the credentials being
 * changed (masked; null for new ones). `profiles`, a list of { name, snmp_version }, offers the
 * "Profile" choice; without it (a profile's own dialog) only a community or a v3 user can be
 * chosen. Returns { node, members(), sync() }: members() gives the members to send
 * ({ community } / { profile } / { snmpv3 }).
 */
export function snmpFields({ stored = null, profiles = null } = {}) {
  const storedV3 = stored?.snmpv3 ?? null;
  const storedCommunity = !stored?.profile && !storedV3 && stored?.community === SECRET_MASK;
  const initialMode = stored?.profile ? 'profile' : storedV3 ? 'snmpv3' : 'community';

  const modes = MODES.filter(([value]) => profiles || value !== 'profile');
  const modeSelect = el(
    'select',
    { name: 'snmp_mode' },
    options(
      modes.map(([value]) => value),
      initialMode,
      modes.map(([, label]) => label),
    ),
  );

  // v2c
  const community = el('input', {
    type: 'password',
    name: 'community',
    autocomplete: 'new-password',
    spellcheck: false,
    placeholder: storedCommunity ? `${SECRET_MASK} (stored, unchanged)` : 'public',
  });

  // Profile
  const profileSelect = el('select', { name: 'profile', required: true });
  if (profiles) {
    profileSelect.append(
      el('option', { value: '', text: profiles.length ? 'Choose…' : 'No profiles yet' }),
      ...profiles.map((p) =>
        el('option', { value: p.name, text: `${p.name} (${snmpVersionLabel(p.snmp_version)})` }),
      ),
    );
    // A profile that has gone since stays selectable, so that saving keeps it as it is.
    if (stored?.profile && !profiles.some((p) => p.name === stored.profile)) {
      profileSelect.append(el('option', { value: stored.profile, text: stored.profile }));
    }
    profileSelect.value = stored?.profile ?? '';
  }

  // SNMPv3
  const user = el('input', {
    name: 'v3_user',
    autocomplete: 'off',
    spellcheck: false,
    value: storedV3?.user ?? '',
  });
  const level = el('select', { name: 'v3_level' }, options(LEVELS, storedV3?.level ?? 'authPriv'));
  const authProtocol = el(
    'select',
    { name: 'v3_auth_protocol' },
    options(AUTH_PROTOCOLS, storedV3?.auth_protocol ?? 'SHA-256'),
  );
  const privProtocol = el(
    'select',
    { name: 'v3_priv_protocol' },
    options(PRIV_PROTOCOLS, storedV3?.priv_protocol ?? 'AES-128'),
  );
  const passInput = (name) =>
    el('input', { type: 'password', name, autocomplete: 'new-password', spellcheck: false });
  const authPassword = passInput('v3_auth_password');
  const privPassword = passInput('v3_priv_password');
  const context = el('input', {
    name: 'v3_context',
    autocomplete: 'off',
    spellcheck: false,
    placeholder: '(none)',
    value: storedV3?.context ?? '',
  });

  const field = (label, control) => el('label', {}, label, control);
  const communityField = field('Community', community);
  const profileField = field('Profile', profileSelect);
  const v3Fields = {
    user: field('User', user),
    level: field('Security level', level),
    authProtocol: field('Authentication', authProtocol),
    authPassword: field('Authentication pass phrase', authPassword),
    privProtocol: field('Privacy', privProtocol),
    privPassword: field('Privacy pass phrase', privPassword),
    context: field('Context', context),
  };
  const retypeNote = el('p', {
    class: 'hint snmp-retype',
    hidden: true,
    text: 'The user name changed: type its pass phrases again.',
  });

  const storedPhrases = storedV3?.auth_password === SECRET_MASK;
  /** Whether the stored pass phrase `member` still stands for the user as now typed. */
  const keeps = (member) =>
    storedV3 !== null && storedV3[member] === SECRET_MASK && user.value.trim() === storedV3.user;

  /** Shows `label` and its control in use, or hides and disables them. */
  function use(label, used) {
    label.hidden = !used;
    for (const control of label.querySelectorAll('input, select')) control.disabled = !used;
  }

  function passPhraseState(input, member, used) {
    const kept = keeps(member);
    input.required = used && !kept;
    input.placeholder = kept
      ? `${SECRET_MASK} (stored, unchanged)`
      : `at least ${MIN_PASS_PHRASE} characters`;
  }

  function update() {
    const mode = modeSelect.value;
    use(communityField, mode === 'community');
    use(profileField, mode === 'profile');
    const v3 = mode === 'snmpv3';
    const auth = v3 && level.value !== 'noAuthNoPriv';
    const priv = v3 && level.value === 'authPriv';
    for (const label of [v3Fields.user, v3Fields.level, v3Fields.context]) use(label, v3);
    use(v3Fields.authProtocol, auth);
    use(v3Fields.authPassword, auth);
    use(v3Fields.privProtocol, priv);
    use(v3Fields.privPassword, priv);
    user.required = v3;
    passPhraseState(authPassword, 'auth_password', auth);
    passPhraseState(privPassword, 'priv_password', priv);
    retypeNote.hidden = !(auth && storedPhrases && user.value.trim() !== storedV3.user);
  }

  modeSelect.addEventListener('change', update);
  level.addEventListener('change', update);
  user.addEventListener('input', update);
  update();

  /** A pass phrase field's value to send: typed, the mask for a kept one, or nothing. */
  const phrase = (input, member) => {
    if (input.value !== '') return input.value;
    return keeps(member) ? SECRET_MASK : '';
  };

  return {
    node: el(
      'div',
      { class: 'snmp-fields' },
      field('SNMP credentials', modeSelect),
      communityField,
      profileField,
      Object.values(v3Fields),
      retypeNote,
    ),
    members() {
      const mode = modeSelect.value;
      if (mode === 'profile') return { profile: profileSelect.value };
      if (mode === 'community') {
        // Empty: the stored community when there is one, else the default "public".
        if (community.value !== '') return { community: community.value };
        return { community: storedCommunity ? SECRET_MASK : '' };
      }
      const auth = level.value !== 'noAuthNoPriv';
      const priv = level.value === 'authPriv';
      return {
        snmpv3: {
          user: user.value.trim(),
          level: level.value,
          auth_protocol: authProtocol.value,
          auth_password: auth ? phrase(authPassword, 'auth_password') : '',
          priv_protocol: privProtocol.value,
          priv_password: priv ? phrase(privPassword, 'priv_password') : '',
          context: context.value.trim(),
        },
      };
    },
    /** Shows the fields the choices call for again, after the form was reset. */
    sync: update,
  };
}
