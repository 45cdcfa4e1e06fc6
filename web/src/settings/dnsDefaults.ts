// The checks of the DNS defaults form, as the daemon reads the two settings
// when it sets up a new website's zone: a first failure is named before the
// value is stored, instead of on the next website's DNS state.

/** The nameserver host names of the setting: split at commas and white space, empty pieces dropped. */
export function nameserverList(text: string): string[] {
  return text.split(/[\s,]+/).filter((piece) => piece !== '');
}

/** Lower case without one trailing dot, as the daemon compares host names. */
function normalHost(name: string): string {
  const lower = name.trim().toLowerCase();
  return lower.endsWith('.') ? lower.slice(0, -1) : lower;
}

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

function validHost(name: string): boolean {
  if (name.length < 1 || name.length > 253) return false;
  return name.split('.').every((label) => LABEL.test(label));
}

/** Why the nameservers cannot be used, or null when they can. */
export function nameserversProblem(text: string): string | null {
  const names = nameserverList(text).map(normalHost);
  if (names.length < 1 || names.length > 4) return 'provide 1 to 4 real authoritative nameserver hostnames';
  const seen = new Set<string>();
  for (const name of names) {
    if (!validHost(name) || seen.has(name)) return 'invalid or duplicate nameserver hostname';
    seen.add(name);
  }
  return null;
}

/** The canonical text of an IPv4 address, or null when the text is not one. */
export function canonicalIPv4(text: string): string | null {
  const parts = text.trim().split('.');
  if (parts.length !== 4) return null;
  const octets: number[] = [];
  for (const part of parts) {
    // Leading zeros are refused: "010" reads as octal to some tools.
    if (!/^(?:0|[1-9][0-9]{0,2})$/.test(part)) return null;
    const value = Number(part);
    if (value > 255) return null;
    octets.push(value);
  }
  return octets.join('.');
}

/** Why the address cannot be used, or null when it can; empty lets the server's first IPv4 address stand in. */
export function addressProblem(text: string): string | null {
  if (text.trim() === '') return null;
  return canonicalIPv4(text) === null ? 'invalid A address' : null;
}
