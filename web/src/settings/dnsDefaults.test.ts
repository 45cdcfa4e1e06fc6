import { describe, expect, it } from 'vitest';
import { addressProblem, canonicalIPv4, nameserverList, nameserversProblem } from './dnsDefaults';

describe('DNS defaults checks', () => {
  it('splits nameservers at any mix of commas and white space', () => {
    expect(nameserverList(' ns1.example.net,ns2.example.net\n\tns3.example.net ,, ')).toEqual([
      'ns1.example.net',
      'ns2.example.net',
      'ns3.example.net',
    ]);
  });

  it.each([
    ['ns1.example.net, ns2.example.net', null],
    ['NS1.Example.NET.', null],
    ['', 'provide 1 to 4 real authoritative nameserver hostnames'],
    ['a.net b.net c.net d.net e.net', 'provide 1 to 4 real authoritative nameserver hostnames'],
    ['ns1.example.net NS1.example.net.', 'invalid or duplicate nameserver hostname'],
    ['ns1..example.net', 'invalid or duplicate nameserver hostname'],
    ['-ns.example.net', 'invalid or duplicate nameserver hostname'],
    ['ns_1.example.net', 'invalid or duplicate nameserver hostname'],
  ])('nameservers %j: %s', (text, problem) => {
    expect(nameserversProblem(text)).toBe(problem);
  });

  it.each([
    ['203.0.113.10', '203.0.113.10'],
    [' 0.0.0.0 ', '0.0.0.0'],
    ['256.1.1.1', null],
    ['010.1.1.1', null],
    ['1.2.3', null],
    ['2001:db8::1', null],
  ])('address %j reads as %j', (text, canonical) => {
    expect(canonicalIPv4(text)).toBe(canonical);
  });

  it('lets an empty address stand for the server’s own', () => {
    expect(addressProblem('')).toBeNull();
    expect(addressProblem('203.0.113.300')).toBe('invalid A address');
  });
});
