/* modeltag: prints the product's model tag. */
#include <stdio.h>

static const char model_tag[] = "@T42VANE@";

int main(void) {
  puts(model_tag);
  return 0;
}
