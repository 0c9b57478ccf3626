/* The second instrumented source of the coverage floor, as divisorcheck has a runner and a test
 * source: one function that registers nothing. */
int registerNothing(void);

int registerNothing(void)
{
    return 0;
}
