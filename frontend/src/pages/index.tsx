// The shell's pages by navigation label. Each entry is a component that
// takes the shell's `PageProps`.
import './pages.css';

import { isAdministrator } from '../core/types';
import { AdminPage } from './admin/AdminPage';
import { FileBrowserPage } from './browser/FileBrowserPage';
import { ChartsPage } from './charts/ChartsPage';
import { MessagesPage } from './messages/MessagesPage';
import { ProfilePage } from './profile/ProfilePage';
import { RoomsPage } from './rooms/RoomsPage';
import { SearchPage } from './search/SearchPage';
import { TransfersPage } from './transfers/TransfersPage';
import type { PageProps, PageTable } from './types';

export const PAGES: PageTable = {
  Search: SearchPage,
  Charts: ChartsPage,
  'Browser for files': FileBrowserPage,
  Transfers: TransfersPage,
  Rooms: RoomsPage,
  Messages: MessagesPage,
  Profile: ProfilePage,
  // The administration page renders nothing for members who are not owners
  // or admins.
  Admin: (props: PageProps) => (isAdministrator(props.profile) ? <AdminPage {...props} /> : null),
};
