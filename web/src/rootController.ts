// What a root owns for its life, built once when it mounts.
import { createGestures } from './app';
import { translatorFor } from './i18n';
import { buildBreadcrumbs, createRootActions, createRootState, defaultRootDependencies } from './root';

/** Everything a root owns for its life: its view state, its actions and its gestures. */
export function createRootController() {
  const state = createRootState();
  const dependencies = defaultRootDependencies(state);
  const { library, folders, settings } = dependencies.stores;
  const actions = createRootActions(dependencies);
  // Built from the stores at the moment of the click: the trail on screen is the same one.
  const breadcrumbs = () =>
    buildBreadcrumbs({
      scope: library.getState().scope,
      directoryTitle: state.getState().directoryTitle,
      history: state.getState().navigationHistory,
      tags: library.getState().tags,
      folders: folders.getState().folders,
      t: translatorFor(settings.getState().settings.language),
    });
  const gestures = createGestures({ state, stores: dependencies.stores, actions, breadcrumbs });
  return { state, actions, gestures };
}

export type RootController = ReturnType<typeof createRootController>;
