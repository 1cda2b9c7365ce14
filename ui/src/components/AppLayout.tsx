import { pages } from '../pages';
import { usePreparedAnalysis } from '../pages/AnalysisPage';
import { useApp } from '../state/AppProvider';
import { CleanProgressCard } from './CleanProgressCard';
import { ConfirmModal } from './ConfirmModal';
import { Overlay } from './Overlay';
import { Rail } from './Rail';
import { ScanCard } from './ScanCard';
import { Toasts } from './Toasts';
import { TopBar } from './TopBar';
import { UpdateBar } from './UpdateBar';

/** Shows the current page; a new page key mounts its page afresh. */
export function PageView() {
  const { page, results } = useApp();
  // What the analysis page shows of a long list is worked out ahead, while idle.
  usePreparedAnalysis(results.large);
  const Page = pages[page];
  return Page ? <Page key={page} /> : null;
}

export function AppLayout() {
  return (
    <>
      <div className="app">
        <Rail />
        <div className="main">
          <TopBar />
          <main className="content">
            <PageView />
          </main>
        </div>
      </div>
      <Overlay>
        <ScanCard />
        <ConfirmModal />
        <CleanProgressCard />
        <UpdateBar />
        <Toasts />
      </Overlay>
    </>
  );
}
