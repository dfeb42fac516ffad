// Quelmo dashboard: the signed-in account's role and what it lets the account do.
//
// The server decides (core/route_access.cpp gives every route its class); the dashboard mirrors
// those classes so that nobody meets a control that could only answer "403". The shell calls
// setCurrentUser() once /api/me has answered, before any view renders; views then ask
// canOperate() and isAdmin(). Imports nothing of ours.

/** The roles, lowest first, with the names the dashboard shows ("user" is an Operator). */
export const ROLES = [
  { value: 'viewer', label: 'Viewer' },
  { value: 'user', label: 'Operator' },
  { value: 'admin', label: 'Admin' },
];

/** Titles of controls left visible but disabled for a role below the one they need. */
export const ADMINS_ONLY = 'Administrators only';
export const OPERATORS_ONLY = 'Operators and administrators only';

/** The shown name of `role`; an unknown role is shown as it is. */
export function roleLabel(role) {
  return ROLES.find((r) => r.value === role)?.label ?? String(role ?? '');
}

/** The badge class of a role. */
export function roleBadgeClass(role) {
  if (role === 'admin') return 'badge-admin';
  if (role === 'viewer') return 'badge-viewer';
  return 'badge-user';
}

/** The signed-in account: { username, role }, null before /api/me has answered. */
let current = null;

export function setCurrentUser(user) {
  current = user ? { username: user.username, role: user.role } : null;
}

export function currentUser() {
  return current;
}

export function isAdmin() {
  return current?.role === 'admin';
}

/** Operators and administrators: poll, acknowledge, tools, backups, saved links. */
export function canOperate() {
  return current?.role === 'admin' || current?.role === 'user';
}

/** Whether the account may use what `minRole` ("viewer", "user" or "admin") needs. */
export function hasRole(minRole) {
  const rank = (role) => ROLES.findIndex((r) => r.value === role);
  return current !== null && rank(current.role) >= rank(minRole);
}

/**
 * Leaves `control` usable when `allowed`; otherwise disables it with `reason` as its title, so
 * the account sees what exists and why it cannot use it. Returns `control`.
 */
export function allowWhen(control, allowed, reason = ADMINS_ONLY) {
  if (!allowed) {
    control.disabled = true;
    control.title = reason;
    control.classList.add('control-restricted');
  }
  return control;
}
