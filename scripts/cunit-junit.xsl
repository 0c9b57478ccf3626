<?xml version="1.0" encoding="UTF-8"?>
<!-- CUnit automated-mode results (CUnit-Run.dtd) to JUnit XML, as CI test reporters read it.
     One testsuite per CUnit suite and one testcase per test; every failed assertion of a test goes
     into one failure; a suite whose initialisation or cleanup failed gets an error testcase.
     CUnit writes one record per failed assertion, and a cleanup failure as a second record of the
     suite, so records are grouped by suite name and by test name. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="yes" encoding="UTF-8"/>

  <!-- The name of the whole run, for the testsuites element. -->
  <xsl:param name="name" select="'CUnit'"/>

  <xsl:key name="suite" match="CUNIT_RUN_SUITE" use="normalize-space(*/SUITE_NAME)"/>
  <xsl:key name="test" match="CUNIT_RUN_TEST_RECORD"
           use="concat(normalize-space(../SUITE_NAME), '&#10;', normalize-space(*/TEST_NAME))"/>

  <!-- The first record of each suite, and of each test within its suite. -->
  <xsl:variable name="suites"
      select="//CUNIT_RUN_SUITE[generate-id() = generate-id(key('suite', normalize-space(*/SUITE_NAME))[1])]"/>
  <xsl:variable name="tests"
      select="//CUNIT_RUN_TEST_RECORD[generate-id() = generate-id(key('test',
                concat(normalize-space(../SUITE_NAME), '&#10;', normalize-space(*/TEST_NAME)))[1])]"/>

  <xsl:template match="/">
    <xsl:variable name="errors" select="count(//CUNIT_RUN_SUITE_FAILURE)"/>
    <testsuites name="{$name}" tests="{count($tests) + $errors}"
                failures="{count($tests[key('test', concat(normalize-space(../SUITE_NAME), '&#10;',
                                            normalize-space(*/TEST_NAME)))/CUNIT_RUN_TEST_FAILURE])}"
                errors="{$errors}">
      <xsl:apply-templates select="$suites"/>
    </testsuites>
  </xsl:template>

  <xsl:template match="CUNIT_RUN_SUITE">
    <xsl:variable name="suiteName" select="normalize-space(*/SUITE_NAME)"/>
    <xsl:variable name="records" select="key('suite', $suiteName)"/>
    <xsl:variable name="suiteTests" select="$tests[normalize-space(../SUITE_NAME) = $suiteName]"/>
    <xsl:variable name="suiteErrors" select="$records/CUNIT_RUN_SUITE_FAILURE"/>
    <testsuite name="{$suiteName}" tests="{count($suiteTests) + count($suiteErrors)}"
               failures="{count($suiteTests[key('test', concat($suiteName, '&#10;',
                                            normalize-space(*/TEST_NAME)))/CUNIT_RUN_TEST_FAILURE])}"
               errors="{count($suiteErrors)}">
      <xsl:apply-templates select="$suiteTests">
        <xsl:with-param name="suiteName" select="$suiteName"/>
      </xsl:apply-templates>
      <xsl:apply-templates select="$suiteErrors"/>
    </testsuite>
  </xsl:template>

  <xsl:template match="CUNIT_RUN_TEST_RECORD">
    <xsl:param name="suiteName"/>
    <xsl:variable name="testName" select="normalize-space(*/TEST_NAME)"/>
    <xsl:variable name="failures"
        select="key('test', concat($suiteName, '&#10;', $testName))/CUNIT_RUN_TEST_FAILURE"/>
    <testcase classname="{$suiteName}" name="{$testName}">
      <xsl:if test="$failures">
        <xsl:variable name="lines">
          <xsl:for-each select="$failures">
            <xsl:value-of select="concat(normalize-space(CONDITION), ' at ',
                                         normalize-space(FILE_NAME), ':',
                                         normalize-space(LINE_NUMBER))"/>
            <xsl:if test="position() != last()">
              <xsl:text>&#10;</xsl:text>
            </xsl:if>
          </xsl:for-each>
        </xsl:variable>
        <failure type="assertion" message="{$lines}">
          <xsl:value-of select="$lines"/>
        </failure>
      </xsl:if>
    </testcase>
  </xsl:template>

  <xsl:template match="CUNIT_RUN_SUITE_FAILURE">
    <xsl:variable name="reason" select="normalize-space(FAILURE_REASON)"/>
    <testcase classname="{normalize-space(SUITE_NAME)}" name="{$reason}">
      <error type="suite" message="{$reason}"/>
    </testcase>
  </xsl:template>
</xsl:stylesheet>
