# The journals of the product database (their statements, set-ups,
# clean-ups and counts) and their tests; included by CMakeLists.txt, which
# builds VTSSQL_JOURNAL_SOURCES into vtssql.
set(VTSSQL_JOURNAL_SOURCES
  journal_statements.cpp
  journal_steps.cpp
  journals_core.cpp
  journals_engine.cpp)

if(VYR_TESTS)
  # Every set-up step failing, and the SQL Server statement lists, on the
  # recording fake.
  vyr_add_test(vtssql_journals_test
    SOURCES journals_test.cpp
    LIBS vtssql db_fake vtserr vlog)
endif()

if(VYR_TESTS)
  # The journals on the real MariaDB: each test drops and remakes the
  # database "VYRCore", so every test that uses that database takes the lock.
  vyr_add_test(vtssql_journals_mariadb_test
    SOURCES journals_mariadb_test.cpp
    LIBS vtssql base
    FIXTURES mariadb
    RESOURCE_LOCK VYRCore)
endif()
