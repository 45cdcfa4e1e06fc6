import { api } from '../api';
import { Link } from '../router';
import { useIsAdmin, useLoad } from './common';

interface Setting {
  key: string;
  value: string;
}

/**
 * Says where the host-wide DNS defaults are set while they are missing:
 * without them every new website's DNS stays pending.
 */
export function DnsDefaultsHint() {
  const admin = useIsAdmin();
  return admin ? <AdminHint /> : null;
}

function AdminHint() {
  const settings = useLoad(() => api.get<{ items: Setting[] | null }>('/system/settings'), []);
  if (!settings.data) return null;
  const value = (key: string) => settings.data!.items?.find((s) => s.key === key)?.value.trim() ?? '';
  if (value('dns_nameservers') !== '') return null;
  return (
    <div className="banner banner-warning" role="note" aria-label="DNS defaults missing">
      New websites get no DNS zone until the nameservers are set: enter them under{' '}
      <Link href="/settings#dns-defaults">System Settings → DNS defaults</Link>.
    </div>
  );
}
