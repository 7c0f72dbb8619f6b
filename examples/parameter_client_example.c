/* Reads and writes parameters with the four one-shot calls.
 *
 *   parameter_client_example [NAME VALUE]
 *
 * Sets NAME to VALUE (default: example.greeting = hello), reads it back
 * alone and together with a second name, and asks the service to
 * synchronise. Failures are logged by the library and show as NULL or 0. */
#include <parameter_client.h>
#include <stdio.h>

int main(int argc, char **argv) {
  const gchar *name = argc > 2 ? argv[1] : "example.greeting";
  const gchar *value = argc > 2 ? argv[2] : "hello";
  const gchar *names[] = {name, "example.missing", NULL};
  gint set_result, sync_result;
  g_autofree gchar *read_back = NULL;
  g_autoptr(GVariant) values = NULL;

  set_result = policykit_kelvane_set_param(name, value);
  printf("policykit_kelvane_set_param (\"%s\", \"%s\") = %d\n", name, value, set_result);

  read_back = policykit_kelvane_get_param(name);
  printf("policykit_kelvane_get_param (\"%s\") = %s%s%s\n", name, read_back ? "\"" : "",
         read_back ? read_back : "NULL", read_back ? "\"" : "");

  values = policykit_kelvane_get_params(names);
  if (values != NULL) {
    g_autofree gchar *text = g_variant_print(values, FALSE);
    printf("policykit_kelvane_get_params ({\"%s\", \"example.missing\"}) = %s\n", name, text);
  } else
    printf("policykit_kelvane_get_params ({\"%s\", \"example.missing\"}) = NULL\n", name);

  sync_result = policykit_kelvane_sync_parameters();
  printf("policykit_kelvane_sync_parameters () = %d\n", sync_result);

  return (set_result != 0 && read_back != NULL && values != NULL && sync_result != 0) ? 0 : 1;
}
