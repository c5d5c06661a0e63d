// The shell's pages by navigation label. Each entry is a component that
// takes the shell's `PageProps`; a page not built yet shows what it will be.
import { EmptyState } from '../components/common';
import { isAdministrator } from '../core/types';
import type { PageComponent, PageProps, PageTable } from './types';

function upcoming(title: string, line: string): PageComponent {
  return function UpcomingPage() {
    return (
      <section className="page">
        <header className="page-header">
          <div>
            <h1>{title}</h1>
            <p>{line}</p>
          </div>
        </header>
        <EmptyState title="Disponible en la próxima versión" body="Esta sección de Selvras todavía no está incluida en esta versión." />
      </section>
    );
  };
}

const AdminPlaceholder = upcoming('Admin', 'Miembros, roles, carpetas, salas y actividad.');

export const PAGES: PageTable = {
  Search: upcoming('Search', 'Busca en los catálogos de la comunidad.'),
  Charts: upcoming('Charts', 'Los charts públicos por fuente y género.'),
  'Browser for files': upcoming('Browser for files', 'Las carpetas compartidas de otros DJs y las tuyas.'),
  Transfers: upcoming('Downloads', 'Cola persistente, progreso, espera sin perder datos, cancelación y reproducción local.'),
  Rooms: upcoming('Rooms', 'Salas de conversación de la comunidad.'),
  Messages: upcoming('Messages', 'Mensajes directos entre DJs.'),
  Profile: upcoming('Profile', 'Tu perfil, tus carpetas y el inicio automático.'),
  // The administration page renders nothing for members who are not owners
  // or admins.
  Admin: (props: PageProps) => (isAdministrator(props.profile) ? <AdminPlaceholder {...props} /> : null),
};
