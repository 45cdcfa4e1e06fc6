import { DashboardPage } from './dashboard/DashboardPage';
import { BackupsPage } from './databases/BackupsPage';
import { DatabasesPage } from './databases/DatabasesPage';
import { DbClientPage } from './databases/DbClientPage';
import { MaintenancePage } from './databases/MaintenancePage';
import { RestorePage } from './databases/RestorePage';
import { TableEditPage } from './databases/TableEditPage';
import { TablesPage } from './databases/TablesPage';
import { FeaturesPage } from './features/FeaturesPage';
import { DnsZonesPage } from './dns/DnsZonesPage';
import { FilesPage } from './files/FilesPage';
import { HomePage } from './pages/HomePage';
import { InstallerPage } from './pages/InstallerPage';
import { LoginPage } from './pages/LoginPage';
import { MailboxReaderPage } from './mail/MailboxReaderPage';
import { MailDomainsPage } from './mail/MailDomainsPage';
import { EmailControlPage } from './mail/EmailControlPage';
import { MailClientPage } from './mail/MailClientPage';
import { NotFoundPage } from './pages/NotFoundPage';
import { PhpPage } from './php/PhpPage';
import { SectionPage } from './pages/SectionPage';
import { ServicesPage } from './services/ServicesPage';
import { AdvancedThemePage } from './settings/AdvancedThemePage';
import { SettingsPage } from './settings/SettingsPage';
import { UsersPage } from './users/UsersPage';
import { WebsitePage } from './pages/WebsitePage';
import { useRoute } from './router';
import { SslPage } from './ssl/SslPage';
import { WebsitesPage } from './websites/WebsitesPage';
import { Shell } from './shell/Shell';

export function App() {
  const route = useRoute();
  switch (route.page) {
    case 'home':
      return <HomePage />;
    case 'login':
      return <LoginPage />;
    case 'installer':
      return <InstallerPage />;
    case 'not-found':
      return <NotFoundPage />;
  }
  return (
    <Shell route={route}>
      {route.page === 'dashboard' ? (
        <DashboardPage />
      ) : route.page === 'website' ? (
        <WebsitePage key={route.site} site={route.site!} section={route.section!} />
      ) : route.page === 'websites' ? (
        <WebsitesPage />
      ) : route.page === 'dns' ? (
        <DnsZonesPage />
      ) : route.page === 'files' ? (
        <FilesPage />
      ) : route.page === 'ssl' ? (
        <SslPage />
      ) : route.page === 'php' ? (
        <PhpPage />
      ) : route.page === 'mailbox' ? (
        <MailboxReaderPage key={route.mailbox} mailbox={route.mailbox!} />
      ) : route.page === 'email' ? (
        <MailDomainsPage />
      ) : route.page === 'email-control' ? (
        <EmailControlPage />
      ) : route.page === 'emailclient' ? (
        <MailClientPage />
      ) : route.page === 'features' ? (
        <FeaturesPage />
      ) : route.page === 'services' ? (
        <ServicesPage />
      ) : route.page === 'users' ? (
        <UsersPage />
      ) : route.page === 'settings' ? (
        <SettingsPage />
      ) : route.page === 'settings-themes-advanced' ? (
        <AdvancedThemePage />
      ) : route.page === 'databases' ? (
        <DatabasesPage />
      ) : route.page === 'dbclient' ? (
        <DbClientPage />
      ) : route.page === 'dbclient-tables' ? (
        <TablesPage />
      ) : route.page === 'dbclient-table-edit' ? (
        <TableEditPage />
      ) : route.page === 'db-maintenance' ? (
        <MaintenancePage />
      ) : route.page === 'backups' ? (
        <BackupsPage />
      ) : route.page === 'restore' ? (
        <RestorePage />
      ) : (
        <SectionPage page={route.page} />
      )}
    </Shell>
  );
}
