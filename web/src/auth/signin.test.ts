import { describe, expect, it } from 'vitest';
import { afterSignIn } from './signin';

describe('the page after signing in', () => {
  it.each([
    ['', '/dashboard'],
    ['?next=%2Finstaller', '/installer'],
    ['?next=/features?x=1', '/features?x=1'],
    ['?next=%2F%2Fevil.example', '/dashboard'],
    ['?next=/%5Cevil.example', '/dashboard'],
    ['?next=https://evil.example/', '/dashboard'],
    ['?next=installer', '/dashboard'],
  ])('%s', (search, expected) => {
    expect(afterSignIn(search)).toBe(expected);
  });
});
