// Exits with 42: proof that the launcher really started a program of this kind.
int main()
{
    return 42;
}
