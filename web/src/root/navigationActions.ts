// Going back through the entered directories and the breadcrumbs, and changing scope.
import type { LibraryScope } from '../bridge';
import type { ActionContext } from './actionContext';
import type { Breadcrumb } from './navigation';

export function createNavigationActions(context: ActionContext) {
  const { state, library, selection, showScope } = context;

  const navigateBack = (): void => {
    selection().clear();
    const history = state.getState().navigationHistory;
    const last = history.at(-1);
    if (last === undefined) {
      state.setState({ directoryTitle: null });
      library().setScope({ kind: 'all' });
      return;
    }
    state.setState({ navigationHistory: history.slice(0, -1), directoryTitle: last.title });
    library().setScope(last.scope);
  };

  // Works outside the shell like going back: no command is involved.
  const navigateToBreadcrumb = (breadcrumbs: readonly Breadcrumb[], index: number): void => {
    const crumb = breadcrumbs[index];
    if (crumb === undefined) return;
    selection().clear();
    state.setState({ directoryTitle: crumb.title, navigationHistory: [...crumb.history] });
    library().setScope(crumb.scope);
  };

  /** A scope picked in the sidebar or the view: a fresh start there. */
  const changeScope = (scope: LibraryScope): void => showScope(scope);

  return {
    navigateBack,
    navigateToBreadcrumb,
    changeScope,
  };
}
