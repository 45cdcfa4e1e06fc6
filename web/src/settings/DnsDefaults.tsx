import { useEffect, useState, type FormEvent } from 'react';
import { api } from '../api';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { useAction } from '../components/useAction';
import { addressProblem, canonicalIPv4, nameserverList, nameserversProblem } from './dnsDefaults';

/**
 * The host-wide defaults of every new website's zone: without nameservers
 * (and a public IPv4 address) a new website's DNS stays pending.
 */
export function DnsDefaults({ nameservers, address, onSaved }: { nameservers: string; address: string; onSaved: () => Promise<void> }) {
  const [servers, setServers] = useState(nameservers);
  const [ipv4, setIpv4] = useState(address);
  const [checked, setChecked] = useState(false);
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();
  useEffect(() => setServers(nameservers), [nameservers]);
  useEffect(() => setIpv4(address), [address]);

  const serversProblem = checked ? nameserversProblem(servers) : null;
  const ipv4Problem = checked ? addressProblem(ipv4) : null;

  async function save(event: FormEvent) {
    event.preventDefault();
    setChecked(true);
    setSaved(false);
    if (nameserversProblem(servers) !== null || addressProblem(ipv4) !== null) return;
    await run(async () => {
      // Stored in the form the daemon splits again: one comma and blank between names.
      await api.put('/system/settings/dns_nameservers', { value: nameserverList(servers).join(', ') });
      await api.put('/system/settings/dns_public_ipv4', { value: ipv4.trim() === '' ? '' : canonicalIPv4(ipv4)! });
      setSaved(true);
      setChecked(false);
      await onSaved();
    });
  }

  return (
    <section className="panel" id="dns-defaults" aria-labelledby="dns-defaults-heading">
      <h2 id="dns-defaults-heading">DNS defaults</h2>
      <p className="muted small">
        Every new website gets a zone with these nameservers and an address record pointing at this server. Without nameservers its DNS
        stays pending.
      </p>
      <form className="form" onSubmit={save} aria-label="DNS defaults" noValidate>
        <div className="field-row">
          <label>
            Nameservers
            <input
              value={servers}
              onChange={(e) => setServers(e.target.value)}
              placeholder="ns1.example.net, ns2.example.net"
              spellCheck={false}
              aria-invalid={serversProblem !== null}
              aria-describedby="dns-nameservers-hint"
            />
            <span id="dns-nameservers-hint" className={`small ${serversProblem ? 'field-error' : 'muted'}`}>
              {serversProblem ?? '1 to 4 host names of the authoritative nameservers, separated by commas or blanks.'}
            </span>
          </label>
          <label>
            Public IPv4 address
            <input
              value={ipv4}
              onChange={(e) => setIpv4(e.target.value)}
              placeholder="203.0.113.10"
              inputMode="decimal"
              spellCheck={false}
              aria-invalid={ipv4Problem !== null}
              aria-describedby="dns-ipv4-hint"
            />
            <span id="dns-ipv4-hint" className={`small ${ipv4Problem ? 'field-error' : 'muted'}`}>
              {ipv4Problem ?? "Empty: the server's first IPv4 address is used."}
            </span>
          </label>
        </div>
        <ErrorBanner message={error} />
        {saved && <NoticeBanner>DNS defaults saved.</NoticeBanner>}
        <div className="form-actions">
          <button type="submit" className="button" disabled={busy}>
            Save DNS defaults
          </button>
        </div>
      </form>
    </section>
  );
}
