/* A client of kelvaned's own features through libzuzodivizezi_kelvane_store:
 * it changes two parameters in one change set, hears of the change through
 * the store's changed signal, then reads them back without a round trip
 * (from the service's snapshot, when it publishes one) and lists them.
 *
 *   store_client PREFIX VALUE
 */
#include <kelvane_store.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  GMainLoop *loop;
  const char *watched;
} Watch;

static void on_changed(KelvaneStore *store, GStrv names, gpointer data) {
  Watch *watch = data;
  gsize i;
  (void)store;
  /* NULL: changes were missed; everything of interest is read again. */
  if (names == NULL) {
    g_main_loop_quit(watch->loop);
    return;
  }
  for (i = 0; names[i] != NULL; i++) {
    printf("changed: %s\n", names[i]);
    if (strcmp(names[i], watch->watched) == 0) g_main_loop_quit(watch->loop);
  }
}

static void on_applied(GObject *source, GAsyncResult *result, gpointer data) {
  GError *error = NULL;
  Watch *watch = data;
  if (!kelvane_store_apply_finish(KELVANE_STORE(source), result, &error)) {
    fprintf(stderr, "Apply: %s\n", error->message);
    g_error_free(error);
    g_main_loop_quit(watch->loop);
  }
}

int main(int argc, char **argv) {
  KelvaneStore *store;
  GError *error = NULL;
  GHashTable *set;
  Watch watch;
  char *first, *second, **names = NULL, **values = NULL;
  char buffer[256];
  gsize length, i;
  int status = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: store_client PREFIX VALUE\n");
    return 2;
  }
  /* The system bus; the changed signal comes in this thread's default
   * main context. */
  store = kelvane_store_new_sync(NULL, NULL, &error);
  if (store == NULL) {
    fprintf(stderr, "kelvane_store_new_sync: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  first = g_strconcat(argv[1], ".first", NULL);
  second = g_strconcat(argv[1], ".second", NULL);

  watch.loop = g_main_loop_new(NULL, FALSE);
  watch.watched = second;
  g_signal_connect(store, "changed", G_CALLBACK(on_changed), &watch);
  set = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(set, first, argv[2]);
  g_hash_table_insert(set, second, argv[2]);
  kelvane_store_apply_async(store, set, NULL, NULL, on_applied, &watch);
  g_main_loop_run(watch.loop);

  /* Into the caller's buffer: from the snapshot this allocates nothing. */
  if (kelvane_store_peek(store, first, buffer, sizeof buffer, &length, &error)) {
    printf("%s = %s (%" G_GSIZE_FORMAT " bytes)\n", first, buffer, length);
  } else {
    fprintf(stderr, "peek: %s\n", error->message);
    g_clear_error(&error);
    status = 1;
  }
  if (kelvane_store_list(store, argv[1], &names, &values, NULL, &error)) {
    for (i = 0; names[i] != NULL; i++) printf("list: %s = %s\n", names[i], values[i]);
    g_strfreev(names);
    g_strfreev(values);
  } else {
    fprintf(stderr, "list: %s\n", error->message);
    g_clear_error(&error);
    status = 1;
  }

  g_hash_table_unref(set);
  g_main_loop_unref(watch.loop);
  g_free(first);
  g_free(second);
  g_object_unref(store);
  return status;
}
